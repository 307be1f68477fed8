// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsCopies.h"

#include <algorithm>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

namespace {

// Pieces at least this large are copied at once, by the device; smaller ones, however many, go in
// batches, a copy for each run of consecutive targets.
constexpr std::int64_t kDirectBytes = std::int64_t{16} << 20;
// The batch is made once it holds this much.
constexpr std::int64_t kBatchBytes = std::int64_t{16} << 20;

}  // namespace

bool ClusterCopies::Copy(NtfsMount& mount, std::int64_t from, std::int64_t to, std::int64_t count) {
    const int bits = mount.Volume()->cluster_size_bits;
    if (count << bits >= kDirectBytes) return mount.CopyClusters(from, to, count);
    pieces_.push_back({from, to, count});
    clusters_ += count;
    return clusters_ << bits < kBatchBytes || Flush(mount);
}

bool ClusterCopies::Flush(NtfsMount& mount) {
    std::sort(pieces_.begin(), pieces_.end(), [](const MovedPiece& a, const MovedPiece& b) { return a.to < b.to; });
    bool ok = true;
    for (std::size_t first = 0; ok && first < pieces_.size();) {
        sources_.clear();
        std::size_t last = first;
        do {
            sources_.push_back({pieces_[last].from, pieces_[last].length});
            ++last;
        } while (last < pieces_.size() && pieces_[last].to == pieces_[last - 1].to + pieces_[last - 1].length);
        ok = mount.CopyClustersGathered(sources_, pieces_[first].to);
        first = last;
    }
    Drop();
    return ok;
}

}  // namespace dos
