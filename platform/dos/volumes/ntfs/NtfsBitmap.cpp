// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/dos/volumes/ClusterBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

VolumeBitmap::VolumeBitmap(ntfs_volume* vol)
    : vol_(vol), clusters_(vol->nr_clusters), bytes_((vol->nr_clusters + 7) / 8),
      chunks_(static_cast<std::size_t>((bytes_ + kChunkBytes - 1) / kChunkBytes)) {}

std::uint8_t* VolumeBitmap::Chunk(std::int64_t byte) {
    if (byte < 0 || byte >= bytes_) return nullptr;
    auto& chunk = chunks_[static_cast<std::size_t>(byte / kChunkBytes)];
    if (!chunk) {
        const std::int64_t first = byte / kChunkBytes * kChunkBytes;
        const std::int64_t n = std::min(kChunkBytes, bytes_ - first);
        std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[static_cast<std::size_t>(kChunkBytes)]);
        if (ntfs_attr_pread(vol_->lcnbmp_na, first, n, fresh.get()) != n) return nullptr;
        chunk = std::move(fresh);
    }
    return chunk.get();
}

template <typename Visit>
bool VolumeBitmap::ForEachPiece(std::int64_t lcn, std::int64_t count, Visit visit) {
    constexpr std::int64_t kChunkClusters = kChunkBytes * 8;
    for (std::int64_t c = lcn; c < lcn + count;) {
        std::uint8_t* chunk = Chunk(c / 8);
        if (chunk == nullptr) return false;
        const std::int64_t chunkFirst = c / kChunkClusters * kChunkClusters;
        const std::int64_t n = std::min(lcn + count, chunkFirst + kChunkClusters) - c;
        if (!visit(chunk, c - chunkFirst, n)) return false;
        c += n;
    }
    return true;
}

bool VolumeBitmap::AllMarked(std::int64_t lcn, std::int64_t count, bool inUse) {
    if (lcn < 0 || count < 0 || lcn > clusters_ - count) return false;
    return ForEachPiece(lcn, count, [inUse](std::uint8_t* bits, std::int64_t first, std::int64_t n) {
        return ClusterBitsAre(bits, first, n, inUse);
    });
}

bool VolumeBitmap::Read(std::int64_t first, std::int64_t count, std::uint8_t* out) {
    for (std::int64_t at = first; at < first + count;) {
        std::uint8_t* byte = Byte(at);
        if (byte == nullptr) return false;
        const std::int64_t n = std::min(first + count - at, kChunkBytes - at % kChunkBytes);
        std::memcpy(out + (at - first), byte, static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

bool VolumeBitmap::Mark(std::vector<ClusterRun> runs, bool inUse) {
    std::sort(runs.begin(), runs.end(), [](const ClusterRun& a, const ClusterRun& b) { return a.lcn < b.lcn; });
    // Runs whose bitmap bytes lie within this distance of each other are written together.
    constexpr std::int64_t kJoinBytes = 4096;
    std::vector<std::uint8_t> bytes;
    for (std::size_t first = 0; first < runs.size();) {
        const std::int64_t from = runs[first].lcn / 8;
        std::int64_t to = (runs[first].lcn + runs[first].length - 1) / 8;
        std::size_t last = first + 1;
        while (last < runs.size() && runs[last].lcn / 8 <= to + kJoinBytes) {
            to = std::max(to, (runs[last].lcn + runs[last].length - 1) / 8);
            ++last;
        }
        for (std::size_t i = first; i < last; ++i) {
            if (runs[i].lcn < 0 || runs[i].length < 0 || runs[i].lcn > clusters_ - runs[i].length) return false;
            const bool marked = ForEachPiece(runs[i].lcn, runs[i].length,
                                             [inUse](std::uint8_t* bits, std::int64_t at, std::int64_t length) {
                                                 MarkClusterBits(bits, at, length, inUse);
                                                 return true;
                                             });
            if (!marked) return false;
        }
        const s64 n = to - from + 1;
        bytes.resize(static_cast<std::size_t>(n));
        if (!Read(from, n, bytes.data()) || ntfs_attr_pwrite(vol_->lcnbmp_na, from, n, bytes.data()) != n) {
            return false;
        }
        first = last;
    }
    return true;
}

std::int64_t VolumeBitmap::FreeClusters() {
    std::int64_t used = 0;
    const bool read = ForEachPiece(0, clusters_, [&](std::uint8_t* bits, std::int64_t first, std::int64_t n) {
        for (std::int64_t c = first; c < first + n;) {
            if (c % 8 == 0 && first + n - c >= 8) {
                used += __builtin_popcount(bits[c / 8]);
                c += 8;
            } else {
                used += (bits[c / 8] >> (c % 8)) & 1;
                ++c;
            }
        }
        return true;
    });
    return read ? clusters_ - used : -1;
}

void ClusterRunSet::Add(std::int64_t lcn, std::int64_t length) {
    if (length <= 0) return;
    clusters_ += length;
    // Runs that continue one another are kept as one: a file's moves claim one region.
    auto next = runs_.lower_bound(lcn);
    if (next != runs_.end() && next->first == lcn + length) {
        length += next->second;
        next = runs_.erase(next);
    }
    if (next != runs_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == lcn) {
            previous->second += length;
            return;
        }
    }
    runs_.emplace_hint(next, lcn, length);
}

bool ClusterRunSet::Meets(std::int64_t lcn, std::int64_t count) const {
    if (count <= 0) return false;
    // The run starting last before the range's end is the only one that can reach into it: the
    // runs do not overlap.
    auto it = runs_.lower_bound(lcn + count);
    if (it == runs_.begin()) return false;
    --it;
    return it->first + it->second > lcn;
}

void ClusterRunSet::MarkIn(std::int64_t first, std::int64_t count, std::uint8_t* bits, bool inUse) const {
    auto it = runs_.upper_bound(first);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < first + count; ++it) {
        const std::int64_t from = std::max(first, it->first);
        const std::int64_t to = std::min(first + count, it->first + it->second);
        if (from < to) MarkClusterBits(bits, from - first, to - from, inUse);
    }
}

std::vector<ClusterRun> ClusterRunSet::Runs() const {
    std::vector<ClusterRun> out;
    out.reserve(runs_.size());
    for (const auto& [lcn, length] : runs_) out.push_back({lcn, length});
    return out;
}

}  // namespace dos
