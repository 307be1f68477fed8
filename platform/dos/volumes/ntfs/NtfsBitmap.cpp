// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/dos/volumes/ClusterBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

// bytes_ rounds up: 1000001 clusters need 125001 bytes. kept_ starts with kChunksKept empty slots
// (index -1, no memory) that fill as chunks are asked for.
VolumeBitmap::VolumeBitmap(ntfs_volume* vol)
    : vol_(vol), clusters_(vol->nr_clusters), bytes_((vol->nr_clusters + 7) / 8), kept_(kChunksKept) {}

// A slot holding the chunk is refreshed with the next clock value. Otherwise the slot asked for
// least recently is reused, and empty slots (used 0) come first. Example: byte 3000000 is in chunk
// 2 of 1 MiB chunks.
std::uint8_t* VolumeBitmap::Chunk(std::int64_t byte) {
    if (byte < 0 || byte >= bytes_) return nullptr;
    const std::int64_t index = byte / kChunkBytes;
    Kept* oldest = &kept_[0];
    for (Kept& kept : kept_) {
        if (kept.index == index) {
            kept.used = ++clock_;
            return kept.bytes.get();
        }
        if (kept.used < oldest->used) oldest = &kept;
    }
    const std::int64_t first = index * kChunkBytes;
    // The last chunk may be shorter than kChunkBytes; only the bytes within bytes_ are read into
    // it.
    const std::int64_t n = std::min(kChunkBytes, bytes_ - first);
    if (!oldest->bytes) oldest->bytes.reset(new std::uint8_t[static_cast<std::size_t>(kChunkBytes)]);
    // The slot is marked empty before the read, so a failed read leaves no slot claiming a chunk
    // whose bytes were partly overwritten.
    oldest->index = -1;
    if (ntfs_attr_pread(vol_->lcnbmp_na, first, n, oldest->bytes.get()) != n) return nullptr;
    oldest->index = index;
    oldest->used = ++clock_;
    return oldest->bytes.get();
}

template <typename Visit>
bool VolumeBitmap::ForEachPiece(std::int64_t lcn, std::int64_t count, Visit visit) {
    // One chunk covers 8 Mi clusters. Example: lcn 8388600 with count 20 visits 8 clusters of
    // chunk 0 from bit 8388600, then 12 of chunk 1 from bit 0.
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
    // The bound is written as lcn > clusters_ - count so it cannot wrap; count 0 within the volume
    // is true.
    if (lcn < 0 || count < 0 || lcn > clusters_ - count) return false;
    return ForEachPiece(lcn, count, [inUse](std::uint8_t* bits, std::int64_t first, std::int64_t n) {
        return ClusterBitsAre(bits, first, n, inUse);
    });
}

bool VolumeBitmap::Read(std::int64_t first, std::int64_t count, std::uint8_t* out) {
    for (std::int64_t at = first; at < first + count;) {
        std::uint8_t* byte = Byte(at);
        if (byte == nullptr) return false;
        // Each piece ends at the chunk's edge, since consecutive chunks need not lie side by side
        // in memory.
        const std::int64_t n = std::min(first + count - at, kChunkBytes - at % kChunkBytes);
        std::memcpy(out + (at - first), byte, static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// Sorts the runs, then groups those whose first bitmap byte lies within kJoinBytes of the group's
// last byte. It sets the bits in the kept chunks and writes each group's byte range once. Example:
// runs at lcn 0 and lcn 16000 (bytes 0 and 2000) share one write of 2001 bytes.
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
            // A run off the volume ends Mark with false; groups before it are already written.
            if (runs[i].lcn < 0 || runs[i].length < 0 || runs[i].lcn > clusters_ - runs[i].length) return false;
            std::int64_t changed = 0;
            const bool marked = ForEachPiece(runs[i].lcn, runs[i].length,
                                             [&](std::uint8_t* bits, std::int64_t at, std::int64_t length) {
                                                 // Only bits that actually flip are counted. Example:
                                                 // marking 10 clusters in use of which 3 already were
                                                 // gives 7.
                                                 changed += length - CountClusterBits(bits, at, length, inUse);
                                                 MarkClusterBits(bits, at, length, inUse);
                                                 return true;
                                             });
            if (!marked) return false;
            // free_ is adjusted only once FreeClusters has counted it.
            if (free_ >= 0) free_ += inUse ? -changed : changed;
        }
        const s64 n = to - from + 1;
        bytes.resize(static_cast<std::size_t>(n));
        // The range is read back from the kept chunks, which hold the bits just set, so the write
        // carries the changes and the untouched bytes between runs together.
        if (!Read(from, n, bytes.data()) || ntfs_attr_pwrite(vol_->lcnbmp_na, from, n, bytes.data()) != n) {
            return false;
        }
        first = last;
    }
    return true;
}

// The first pass collects the free clusters of the runs, clipped to the volume, taking a whole
// zero byte at once when aligned. The second widens each part over free clusters by up to reach on
// either side and joins stretches that touch or overlap.
std::vector<ClusterRun> VolumeBitmap::FreeStretches(const std::vector<ClusterRun>& runs, std::int64_t reach) {
    std::vector<ClusterRun> out;
    const auto free = [this](std::int64_t lcn) {
        const std::uint8_t* byte = lcn >= 0 && lcn < clusters_ ? Byte(lcn / 8) : nullptr;
        return byte != nullptr && ((*byte >> (lcn % 8)) & 1) == 0;
    };
    const auto freeByte = [this](std::int64_t index) {
        // Only whole bytes below clusters_ / 8 count as bytes. Example: with 20 clusters, the last
        // byte's 4 clusters are checked one at a time by free.
        const std::uint8_t* byte = index >= 0 && index < clusters_ / 8 ? Byte(index) : nullptr;
        return byte != nullptr && *byte == 0;
    };
    // The free parts of the runs (a cluster freed a while ago may be in use again).
    std::vector<ClusterRun> parts;
    for (const ClusterRun& run : runs) {
        for (std::int64_t lcn = std::max<std::int64_t>(run.lcn, 0), end = std::min(run.lcn + run.length, clusters_); lcn < end;) {
            if (lcn % 8 == 0 && end - lcn >= 8 && freeByte(lcn / 8)) {
                if (!parts.empty() && parts.back().lcn + parts.back().length == lcn) {
                    parts.back().length += 8;
                } else {
                    parts.push_back({lcn, 8});
                }
                lcn += 8;
                continue;
            }
            if (free(lcn)) {
                if (!parts.empty() && parts.back().lcn + parts.back().length == lcn) {
                    ++parts.back().length;
                } else {
                    parts.push_back({lcn, 1});
                }
            }
            ++lcn;
        }
    }
    for (const ClusterRun& run : parts) {
        if (!out.empty() && run.lcn < out.back().lcn + out.back().length) continue;  // within the last stretch
        std::int64_t first = run.lcn, end = run.lcn + run.length;
        // Cluster by cluster to a byte's edge, then a byte at a time.
        while (first > run.lcn - reach && first % 8 != 0 && free(first - 1)) --first;
        while (first > run.lcn - reach && first % 8 == 0 && freeByte(first / 8 - 1)) first -= 8;
        while (first > run.lcn - reach && free(first - 1)) --first;
        while (end < run.lcn + run.length + reach && end % 8 != 0 && free(end)) ++end;
        while (end < run.lcn + run.length + reach && end % 8 == 0 && freeByte(end / 8)) end += 8;
        while (end < run.lcn + run.length + reach && free(end)) ++end;
        // A stretch that starts at or before the end of the last one is merged; the max keeps the
        // last one's end when the new one ends sooner.
        if (!out.empty() && first <= out.back().lcn + out.back().length) {
            out.back().length = std::max(out.back().length, end - out.back().lcn);
        } else {
            out.push_back({first, end - first});
        }
    }
    return out;
}

// Scans down from the end, with [lcn, end) the free run below the last cluster in use. A full byte
// resets the run; a zero byte is skipped when no candidate could start in it. Once the run holds
// count clusters, usable is asked. On refusal, end drops so the next candidate is one cluster
// lower. Example: 100 clusters all free, count 3: [97, 100) first, then [96, 99).
std::int64_t VolumeBitmap::LastFree(std::int64_t count, const std::function<bool(std::int64_t, std::int64_t)>& usable) {
    if (count <= 0 || count > clusters_) return -1;
    // Volumes of old Windows keep a copy of the boot sector in the middle cluster, marked free.
    const std::int64_t middle = clusters_ / 2;
    std::int64_t end = clusters_;  // the free run found so far is [lcn, end)
    for (std::int64_t lcn = clusters_; lcn > 0;) {
        const std::uint8_t* byte = Byte((lcn - 1) / 8);
        if (byte == nullptr) return -1;
        if (lcn % 8 == 0 && *byte == 0xff) {
            lcn -= 8;
            end = lcn;
            continue;
        }
        // The byte holding the middle cluster is never skipped whole, so the bit test below
        // reaches the middle and breaks the run there.
        const bool middleWithin = middle >= lcn - 8 && middle < lcn;
        if (lcn % 8 == 0 && *byte == 0 && !middleWithin && end - (lcn - 8) < count) {
            lcn -= 8;
            continue;
        }
        --lcn;
        if (((*byte >> (lcn % 8)) & 1) != 0 || lcn == middle) {
            end = lcn;
            continue;
        }
        if (end - lcn >= count) {
            if (usable(lcn, count)) return lcn;
            end = lcn + count - 1;  // try the clusters below
        }
    }
    return -1;
}

// Counts the in-use bits chunk by chunk once; when a chunk cannot be read, free_ stays -1 and the
// next call counts again.
std::int64_t VolumeBitmap::FreeClusters() {
    if (free_ >= 0) return free_;
    std::int64_t used = 0;
    const bool read = ForEachPiece(0, clusters_, [&](std::uint8_t* bits, std::int64_t first, std::int64_t n) {
        used += CountClusterBits(bits, first, n, true);
        return true;
    });
    if (read) free_ = clusters_ - used;
    return read ? free_ : -1;
}

}  // namespace dos
