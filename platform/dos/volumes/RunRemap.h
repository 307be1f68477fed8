// SPDX-License-Identifier: GPL-2.0-or-later
// What a move request does to a file's map, shared by every backend that carries moves out itself:
// the allocated clusters of a VCN range go one after another from a target LCN, holes stay holes,
// and neighbours that continue one another join.
#pragma once

#include <cstdint>
#include <vector>

namespace dos {

// One run of a file's clusters, in VCN order; lcn < 0: no clusters on the volume (a hole, or
// the saved part of a compression unit).
struct ClusterRun {
    std::int64_t lcn;
    std::int64_t length;
    bool operator==(const ClusterRun&) const = default;
};

// A piece of the file that changes place: length clusters from LCN from to LCN to, the file's
// clusters from VCN vcn on.
struct MovedPiece {
    std::int64_t from, to, length;
    std::int64_t vcn = 0;
};

// The runs after moving VCNs [vcn, end) so that their clusters lie from lcn on; what moves is
// appended to moved. The caller checks that [vcn, end) lies within the file.
std::vector<ClusterRun> RemapRuns(const std::vector<ClusterRun>& runs, std::int64_t vcn, std::int64_t end,
                                  std::int64_t lcn, std::vector<MovedPiece>& moved);

}  // namespace dos
