// SPDX-License-Identifier: GPL-2.0-or-later
// Pieces of a file's mapping in libntfs-3g's terms: a range of its runs as a runlist, and the
// attribute record of its unnamed $DATA that holds a range, in an MFT record's image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

// The part of runs in [first, next) as a runlist of libntfs-3g's, terminated.
std::vector<runlist_element> RunlistPiece(const std::vector<ClusterRun>& runs, s64 first, s64 next);

// The attribute record of the unnamed $DATA piece that begins at firstVcn in an MFT record's image,
// or nullptr. Looked up each time: a resized attribute moves those after it in the record.
ATTR_RECORD* FindDataPiece(std::uint8_t* image, std::size_t size, std::int64_t firstVcn);

}  // namespace dos
