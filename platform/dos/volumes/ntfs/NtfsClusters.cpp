/*
 * Reads and writes the volume's cluster bitmap through libntfs-3g's $Bitmap attribute
 * (vol->lcnbmp_na), one bit per cluster, bit c % 8 of byte c / 8. ClustersMarked checks a range
 * bit by bit, reading at most 64 KiB of bitmap per pass. MarkClusters sorts the runs by LCN and
 * gathers runs whose bytes lie near one another into one span. It reads that span, sets or clears
 * the runs' bits, and writes the span back. Neither function keeps state between calls.
 */
#include "platform/dos/volumes/ntfs/NtfsClusters.h"

#include <algorithm>
#include <vector>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

bool ClustersMarked(ntfs_volume* vol, std::int64_t lcn, std::int64_t count, bool inUse) {
    // Testing lcn > nr_clusters - count, rather than lcn + count > nr_clusters, cannot overflow
    // once both are non-negative. A count of zero passes this test, skips the loop and returns
    // true without reading.
    if (lcn < 0 || count < 0 || lcn > vol->nr_clusters - count) return false;
    constexpr std::int64_t kChunkBytes = 65536;
    // The buffer is capped at 64 KiB. count / 8 + 2 covers a range that starts and ends mid-byte:
    // 10 clusters from lcn 7 span bytes 0 to 2, three bytes, and 10 / 8 + 2 = 3.
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(std::min<std::int64_t>(kChunkBytes, count / 8 + 2)));
    const std::int64_t end = lcn + count;
    for (std::int64_t at = lcn; at < end;) {
        const std::int64_t firstByte = at / 8;
        // Each pass reads from the byte holding at, up to the range's last byte or the buffer's
        // end, whichever comes first.
        const std::int64_t lastByte = std::min((end - 1) / 8, firstByte + static_cast<std::int64_t>(bits.size()) - 1);
        const s64 n = lastByte - firstByte + 1;
        if (ntfs_attr_pread(vol->lcnbmp_na, firstByte, n, bits.data()) != n) return false;
        // stop is the first cluster past the bytes read, so each later pass starts on a byte
        // boundary.
        const std::int64_t stop = std::min(end, (lastByte + 1) * 8);
        for (std::int64_t bit = at; bit < stop; ++bit) {
            const bool used = ((bits[static_cast<std::size_t>(bit / 8 - firstByte)] >> (bit % 8)) & 1) != 0;
            if (used != inUse) return false;
        }
        at = stop;
    }
    return true;
}

bool MarkClusters(ntfs_volume* vol, std::vector<ClusterRun> runs, bool inUse) {
    // runs is taken by value, so this sort leaves the caller's vector untouched.
    std::sort(runs.begin(), runs.end(), [](const ClusterRun& a, const ClusterRun& b) { return a.lcn < b.lcn; });
    // Runs whose bitmap bytes lie within this distance of each other are written together.
    constexpr std::int64_t kJoinBytes = 4096;
    std::vector<std::uint8_t> bytes;
    for (std::size_t first = 0; first < runs.size();) {
        const std::int64_t from = runs[first].lcn / 8;
        std::int64_t to = (runs[first].lcn + runs[first].length - 1) / 8;
        std::size_t last = first + 1;
        // A run ending at byte 100 joins the next run when that run starts at byte 4196 or before.
        // The bytes between them are read and written back unchanged, which is the price of a
        // single write.
        while (last < runs.size() && runs[last].lcn / 8 <= to + kJoinBytes) {
            to = std::max(to, (runs[last].lcn + runs[last].length - 1) / 8);
            ++last;
        }
        const s64 n = to - from + 1;
        bytes.resize(static_cast<std::size_t>(n));
        if (ntfs_attr_pread(vol->lcnbmp_na, from, n, bytes.data()) != n) return false;
        for (std::size_t i = first; i < last; ++i) {
            for (std::int64_t c = runs[i].lcn; c < runs[i].lcn + runs[i].length; ++c) {
                std::uint8_t& byte = bytes[static_cast<std::size_t>(c / 8 - from)];
                const auto bit = static_cast<std::uint8_t>(1u << (c % 8));
                byte = static_cast<std::uint8_t>(inUse ? (byte | bit) : (byte & ~bit));
            }
        }
        // A failed read or write returns at once, and spans already written stay written.
        if (ntfs_attr_pwrite(vol->lcnbmp_na, from, n, bytes.data()) != n) return false;
        first = last;
    }
    return true;
}

}  // namespace dos
