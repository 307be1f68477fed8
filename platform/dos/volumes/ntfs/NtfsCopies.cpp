#include "platform/dos/volumes/ntfs/NtfsCopies.h"

#include <algorithm>
#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

namespace {

// Pieces at least this large are copied at once, by the device (within an image file without the
// data passing through the program).
constexpr std::int64_t kDirectBytes = std::int64_t{256} << 10;
// The batch is made once it holds this much.
constexpr std::int64_t kBatchBytes = std::int64_t{16} << 20;
// Sources this close to one another are read in one transfer, up to this much at a time.
constexpr std::int64_t kJoinGapBytes = std::int64_t{64} << 10;
constexpr std::int64_t kSpanBytes = std::int64_t{1} << 20;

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
        span_.reset(new std::uint8_t[kSpanBytes]);
    }
    // Each piece's place in the staging buffer: the pieces in the order of their targets.
    std::sort(pieces_.begin(), pieces_.end(), [](const MovedPiece& a, const MovedPiece& b) { return a.to < b.to; });
    std::vector<std::int64_t> at(pieces_.size());
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        at[i] = offset;
        offset += pieces_[i].length << bits;
    }
    // Read: the sources in the order of their places on the volume, nearby ones together.
    std::vector<std::size_t> bySource(pieces_.size());
    for (std::size_t i = 0; i < bySource.size(); ++i) bySource[i] = i;
    std::sort(bySource.begin(), bySource.end(), [&](std::size_t a, std::size_t b) { return pieces_[a].from < pieces_[b].from; });
    bool ok = true;
    for (std::size_t first = 0; ok && first < bySource.size();) {
        const std::int64_t start = pieces_[bySource[first]].from << bits;
        std::int64_t end = start + (pieces_[bySource[first]].length << bits);
        std::size_t last = first + 1;
        while (last < bySource.size()) {
            const MovedPiece& next = pieces_[bySource[last]];
            const std::int64_t nextEnd = (next.from + next.length) << bits;
            if ((next.from << bits) - end > kJoinGapBytes || std::max(end, nextEnd) - start > kSpanBytes) break;
            end = std::max(end, nextEnd);
            ++last;
        }
        ok = mount.ReadBytes(start, end - start, span_.get());
        for (std::size_t k = first; ok && k < last; ++k) {
            const MovedPiece& piece = pieces_[bySource[k]];
            std::memcpy(staging_.get() + at[bySource[k]], span_.get() + ((piece.from << bits) - start),
                        static_cast<std::size_t>(piece.length << bits));
        }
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
