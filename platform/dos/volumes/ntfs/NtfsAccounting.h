// SPDX-License-Identifier: GPL-2.0-or-later
// Whether an NTFS volume's records and its cluster bitmap agree well enough to move clusters on it.
#pragma once

#include <functional>

#include "platform/dos/volumes/ClusterBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"

struct _ntfs_volume;

namespace dos {

// Walks every MFT record in use, as a checker does: every cluster that a non-resident attribute
// refers to must lie on the volume, be referred to once, and be marked in use in $Bitmap. A
// bitmap that shows such a cluster free would let a move copy over another file's data, and a
// cluster shared by two files would be freed under one of them. Clusters marked in use that
// nothing refers to are harmless (an interrupted move leaves such) and are allowed. A record
// marked in use that cannot be read or parsed fails the check. stop is asked between batches of
// records: when it says so, the walk ends with Stopped.
enum class Accounting { Agrees, Disagrees, Stopped };
Accounting ClustersAccountedFor(_ntfs_volume* vol, VolumeBitmap& bitmap, const std::function<bool()>& stop);

// Sets in referenced (of the volume's size, every bit clear) the clusters that records refer to,
// by the same walk; Disagrees as above, for a record that cannot be read or a cluster referred to
// twice.
Accounting ReferencedClusters(_ntfs_volume* vol, ClusterBitmap& referenced, const std::function<bool()>& stop = {});

}  // namespace dos
