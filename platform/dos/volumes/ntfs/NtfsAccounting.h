// SPDX-License-Identifier: GPL-2.0-or-later
// Whether an NTFS volume's records and its cluster bitmap agree well enough to move clusters on
// it, and which records refer to which clusters. The walk keeps the runs that records refer to,
// not a bit for every cluster of the volume, so its memory follows the files, not the volume.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/dos/volumes/ntfs/NtfsBitmap.h"

struct _ntfs_volume;

namespace dos {

enum class Accounting { Agrees, Disagrees, Stopped };

// Calls visit(record, lcn, length) for every run of clusters that a non-resident attribute of an
// MFT record in use refers to (holes left out), record by record, in record order. A record for
// which skip(record) is true is not looked at (skip may be empty). Disagrees when a record in use
// that is not skipped cannot be read or parsed, or when visit returns false; Stopped when stop
// (asked between batches of records) says so.
using ReferenceVisitor = std::function<bool(std::uint64_t record, std::int64_t lcn, std::int64_t length)>;
Accounting WalkReferences(_ntfs_volume* vol, const std::function<bool(std::uint64_t record)>& skip,
                          const ReferenceVisitor& visit, const std::function<bool()>& stop = {});

// Walks every MFT record in use, as a checker does: every cluster that a non-resident attribute
// refers to must lie on the volume, be referred to once, and be marked in use in $Bitmap. A
// bitmap that shows such a cluster free would let a move copy over another file's data, and a
// cluster shared by two files would be freed under one of them. Clusters marked in use that
// nothing refers to are harmless (an interrupted move leaves such) and are allowed. A record
// marked in use that cannot be read or parsed fails the check.
Accounting ClustersAccountedFor(_ntfs_volume* vol, VolumeBitmap& bitmap, const std::function<bool()>& stop);

}  // namespace dos
