// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ClusterBitmap.h"

#include <algorithm>
#include <cstring>

namespace dos {

namespace {

// Mask of cluster's bit within its byte; callers pass clusters that are 0 or more.
std::uint8_t Bit(std::int64_t cluster) { return static_cast<std::uint8_t>(1u << (cluster % 8)); }

}  // namespace

// No bounds are checked: bits must cover every byte the range touches. For example, first 5 and
// count 20 sets clusters 5 to 7 singly, then bytes 1 and 2 (clusters 8 to 23) with one memset,
// then cluster 24 singly.
void MarkClusterBits(std::uint8_t* bits, std::int64_t first, std::int64_t count, bool inUse) {
    const std::int64_t end = first + count;
    for (std::int64_t c = first; c < end;) {
        // Whole bytes at once where the range covers them.
        if (c % 8 == 0 && end - c >= 8) {
            // Whole bytes only, rounded down. A partial last byte falls through to the single-bit
            // path on later turns.
            const std::int64_t bytes = (end - c) / 8;
            std::memset(bits + c / 8, inUse ? 0xFF : 0x00, static_cast<std::size_t>(bytes));
            c += bytes * 8;
            continue;
        }
        std::uint8_t& byte = bits[c / 8];
        byte = static_cast<std::uint8_t>(inUse ? (byte | Bit(c)) : (byte & ~Bit(c)));
        ++c;
    }
}

// Always counts set bits. The clear count is derived as count minus set.
std::int64_t CountClusterBits(const std::uint8_t* bits, std::int64_t first, std::int64_t count, bool inUse) {
    std::int64_t set = 0;
    for (std::int64_t c = first; c < first + count;) {
        // Whole 64-bit words, then whole bytes, where the range covers them.
        if (c % 64 == 0 && first + count - c >= 64) {
            std::uint64_t word;
            // memcpy reads the eight bytes without alignment; the 64-cluster check guarantees all
            // eight lie inside the range.
            std::memcpy(&word, bits + c / 8, 8);
            set += __builtin_popcountll(word);
            c += 64;
        } else if (c % 8 == 0 && first + count - c >= 8) {
            set += __builtin_popcount(bits[c / 8]);
            c += 8;
        } else {
            set += (bits[c / 8] >> (c % 8)) & 1;
            ++c;
        }
    }
    return inUse ? set : count - set;
}

// An empty or negative count is vacuously true. The scan stops at the first byte or bit that
// differs.
bool ClusterBitsAre(const std::uint8_t* bits, std::int64_t first, std::int64_t count, bool inUse) {
    const std::uint8_t whole = inUse ? 0xFF : 0x00;
    for (std::int64_t c = first; c < first + count;) {
        const std::uint8_t byte = bits[c / 8];
        // Whole bytes at once where the range covers them.
        if (c % 8 == 0 && first + count - c >= 8) {
            if (byte != whole) return false;
            c += 8;
            continue;
        }
        if (((byte & Bit(c)) != 0) != inUse) return false;
        ++c;
    }
    return true;
}

ClusterBitmap::ClusterBitmap(std::int64_t clusters, bool pastEndInUse)
    : clusters_(clusters), bits_(static_cast<std::size_t>((clusters + 7) / 8), 0) {
    // Marks only the slack in the last byte. For example, 10 clusters give 2 bytes, and bits 10 to
    // 15 take pastEndInUse. With a multiple of 8 the count is 0 and nothing changes.
    MarkClusterBits(bits_.data(), clusters, static_cast<std::int64_t>(bits_.size()) * 8 - clusters, pastEndInUse);
}

void ClusterBitmap::Mark(std::int64_t lcn, std::int64_t count, bool inUse) {
    // Clipped to [0, clusters_). For example, lcn -3 and count 5 on a 100-cluster volume mark
    // clusters 0 and 1 only. A range wholly outside marks nothing.
    const std::int64_t from = std::max<std::int64_t>(lcn, 0);
    const std::int64_t to = std::min(lcn + count, clusters_);
    if (from < to) MarkClusterBits(bits_.data(), from, to - from, inUse);
}

bool ClusterBitmap::IsUsed(std::int64_t lcn) const {
    // Clusters outside the volume read as in use, so a search for free space never picks them.
    return lcn < 0 || lcn >= clusters_ || (bits_[static_cast<std::size_t>(lcn / 8)] & Bit(lcn)) != 0;
}

bool ClusterBitmap::AllMarked(std::int64_t lcn, std::int64_t count, bool inUse) const {
    // The whole range must lie on the volume; any part off it gives false. Count 0 at lcn ==
    // clusters_ passes and yields true.
    if (lcn < 0 || count < 0 || lcn > clusters_ - count) return false;
    return ClusterBitsAre(bits_.data(), lcn, count, inUse);
}

}  // namespace dos
