// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsRunlists.h"

#include <algorithm>

namespace dos {

// Clips each run to [first, next) while vcn tracks where the run begins. For example, a run at LCN
// 100 of 10 clusters from VCN 0, with first 4 and next 8, gives {4, 104, 4}. Holes keep LCN_HOLE
// rather than an offset LCN.
std::vector<runlist_element> RunlistPiece(const std::vector<ClusterRun>& runs, s64 first, s64 next) {
    std::vector<runlist_element> piece;
    s64 vcn = 0;
    for (const ClusterRun& run : runs) {
        const s64 from = std::max(vcn, first);
        const s64 to = std::min(vcn + run.length, next);
        const LCN lcn = run.lcn < 0 ? static_cast<LCN>(LCN_HOLE) : run.lcn + (from - vcn);
        if (from < to) piece.push_back({from, lcn, to - from});
        vcn += run.length;
        // Runs past next cannot overlap the range, so the walk stops.
        if (vcn >= next) break;
    }
    // The terminator sits at next with length zero, even when no run fell in the range.
    piece.push_back({next, LCN_ENOENT, 0});
    return piece;
}

ATTR_RECORD* FindDataPiece(std::uint8_t* image, std::size_t size, std::int64_t firstVcn) {
    const auto* m = reinterpret_cast<const MFT_RECORD*>(image);
    const std::size_t used = std::min<std::size_t>(le32_to_cpu(m->bytes_in_use), size);
    // The bound keeps name_length readable before the attribute's header is used.
    for (std::size_t at = le16_to_cpu(m->attrs_offset); at + offsetof(ATTR_RECORD, name_length) < used;) {
        auto* a = reinterpret_cast<ATTR_RECORD*>(image + at);
        const std::uint32_t length = le32_to_cpu(a->length);
        // A zero length would loop forever and an overrunning one would read past the used bytes,
        // so the walk gives up.
        if (a->type == AT_END || length == 0 || at + length > used) return nullptr;
        if (a->type == AT_DATA && a->name_length == 0 && a->non_resident && sle64_to_cpu(a->lowest_vcn) == firstVcn) {
            return a;
        }
        at += length;
    }
    return nullptr;
}

}  // namespace dos
