// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsCopies.h"

#include <algorithm>
#include <cstring>

#include <sys/uio.h>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

namespace {

// Pieces at least this large are copied at once, by the device (within an image file without the
// data passing through the program).
constexpr std::int64_t kDirectBytes = std::int64_t{16} << 10;
// The batch is made once it holds this much.
constexpr std::int64_t kBatchBytes = std::int64_t{16} << 20;
// Sources this close to one another are read in one transfer, up to this much at a time.
constexpr std::int64_t kJoinGapBytes = std::int64_t{64} << 10;
constexpr std::int64_t kSpanBytes = std::int64_t{1} << 20;
constexpr std::size_t kMaxBuffers = 1024;  // IOV_MAX

}  // namespace

bool ClusterCopies::Copy(NtfsMount& mount, std::int64_t from, std::int64_t to, std::int64_t count) {
    const int bits = mount.Volume()->cluster_size_bits;
    if (count << bits >= kDirectBytes) return mount.CopyClusters(from, to, count);
    pieces_.push_back({from, to, count});
    clusters_ += count;
    return clusters_ << bits < kBatchBytes || Flush(mount);
}

bool ClusterCopies::Flush(NtfsMount& mount) {
    if (pieces_.empty()) return true;
    const int bits = mount.Volume()->cluster_size_bits;
    if (!staging_) {
        staging_.reset(new std::uint8_t[kBatchBytes + kDirectBytes]);
        gap_.reset(new std::uint8_t[kJoinGapBytes]);
    }
    // Each piece's place in the staging buffer: the pieces in the order of their targets.
    std::sort(pieces_.begin(), pieces_.end(), [](const MovedPiece& a, const MovedPiece& b) { return a.to < b.to; });
    std::vector<std::int64_t> at(pieces_.size());
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        at[i] = offset;
        offset += pieces_[i].length << bits;
    }
    // Read: the sources in the order of their places on the volume, nearby ones in one transfer,
    // each piece straight into its place (what lies between them into a scratch buffer).
    std::vector<std::size_t> bySource(pieces_.size());
    for (std::size_t i = 0; i < bySource.size(); ++i) bySource[i] = i;
    std::sort(bySource.begin(), bySource.end(), [&](std::size_t a, std::size_t b) { return pieces_[a].from < pieces_[b].from; });
    bool ok = true;
    std::vector<struct iovec> buffers;
    for (std::size_t first = 0; ok && first < bySource.size();) {
        const std::int64_t start = pieces_[bySource[first]].from << bits;
        std::int64_t end = start;
        buffers.clear();
        std::size_t last = first;
        while (last < bySource.size() && buffers.size() + 2 < kMaxBuffers) {
            const MovedPiece& piece = pieces_[bySource[last]];
            const std::int64_t from = piece.from << bits;
            if (last > first && (from - end > kJoinGapBytes || from + (piece.length << bits) - start > kSpanBytes)) break;
            if (from > end) buffers.push_back({gap_.get(), static_cast<std::size_t>(from - end)});
            buffers.push_back({staging_.get() + at[bySource[last]], static_cast<std::size_t>(piece.length << bits)});
            end = from + (piece.length << bits);
            ++last;
        }
        ok = mount.ReadScattered(buffers, start);
        first = last;
    }
    // Write: the targets, consecutive ones together.
    for (std::size_t first = 0; ok && first < pieces_.size();) {
        std::size_t last = first + 1;
        while (last < pieces_.size() && pieces_[last].to == pieces_[last - 1].to + pieces_[last - 1].length) ++last;
        const std::int64_t length = at[last - 1] + (pieces_[last - 1].length << bits) - at[first];
        ok = mount.WriteBytes(pieces_[first].to << bits, length, staging_.get() + at[first]);
        first = last;
    }
    pieces_.clear();
    clusters_ = 0;
    return ok;
}

}  // namespace dos
