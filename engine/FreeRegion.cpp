// SPDX-License-Identifier: GPL-2.0-or-later
// The free-region search: the volume bitmap read in chunks from LCN 0 upward, each chunk scanned
// forward once for the first free run of at least the wanted length.
//
// A run long enough to be wanted holds a number of whole free words in a row, and so a number of
// whole free groups of up to 32 words (aligned in the chunk): the scan tests a group at a time,
// its one branch taken only where a long enough stretch of free groups ends, and reads single
// words only there and in the chunk's last words. Runs too short to hold a whole word are looked
// for a word at a time.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OMBRIX_HAVE_AVX2_PATH 1
#endif

#include "engine/DefragAPI.h"

namespace DefragAPI {

namespace {

constexpr plat::DWORD kReplySize = plat::kReplyHeaderSize + kBitmapChunkClusters / 8;
static_assert(kReplySize == 131088);
static_assert(std::endian::native == std::endian::little, "bitmap words are read as little-endian");

constexpr std::uint64_t kAllBits = ~std::uint64_t{0};

// Bits [0, n) of a word, n from 0 to 64.
constexpr std::uint64_t LowBits(int n) { return n >= 64 ? kAllBits : (std::uint64_t{1} << n) - 1; }

// Where a chunk's scan stopped: at the run wanted, which ends before chunk bit `end`, or at the
// chunk's end with a run of `length` free clusters still open (0: none).
struct Scan {
    bool found = false;
    std::int64_t end = 0;
    std::int64_t length = 0;
};

// One word of the chunk at chunk bit `base`, of which the lowest `bits` bits belong to the chunk,
// after a run of `open` free clusters. True when a run of at least `needed` ends in it (`scan`
// then holds that run); otherwise `open` becomes the run left open at the word's end.
inline bool ScanWord(std::uint64_t word, int bits, std::int64_t base, std::int64_t needed, std::int64_t& open,
                     Scan& scan) {
    const std::uint64_t used = word & LowBits(bits);
    if (used == 0) {
        open += bits;
        return false;
    }
    const int first = std::countr_zero(used);
    if (open + first >= needed) {
        scan = {true, base + first, open + first};
        return true;
    }
    const int last = 63 - std::countl_zero(used);
    if (needed < last - first) {  // only then can a run between two clusters in use here be long enough
        std::uint64_t inner = ~used & LowBits(last) & ~LowBits(first + 1);
        while (inner != 0) {
            const int from = std::countr_zero(inner);
            const int length = std::countr_zero(~(inner >> from));
            if (length >= needed) {
                scan = {true, base + from + length, length};
                return true;
            }
            inner &= ~(LowBits(length) << from);
        }
    }
    open = bits - 1 - last;
    return false;
}

// Words [from, count / 64) and the chunk's last bits, every run judged, after a run of `open`.
Scan ScanWords(const std::uint64_t* words, std::int64_t from, std::int64_t count, std::int64_t open,
               std::int64_t needed) {
    Scan scan;
    const std::int64_t whole = count / 64;
    for (std::int64_t w = from; w < whole; ++w) {
        if (ScanWord(words[w], 64, w * 64, needed, open, scan)) return scan;
    }
    if (const int rest = static_cast<int>(count % 64); rest != 0) {
        if (ScanWord(words[whole], rest, whole * 64, needed, open, scan)) return scan;
    }
    scan.length = open;
    return scan;
}

Scan ScanEveryRun(const std::uint64_t* words, std::int64_t count, std::int64_t open, std::int64_t needed) {
    return ScanWords(words, 0, count, open, needed);
}

// Whether the G words from w are all free (zero).
template <int G>
struct PortableGroup {
    static bool Free(const std::uint64_t* w) {
        std::uint64_t any = 0;
        for (int i = 0; i < G; ++i) any |= w[i];
        return any == 0;
    }
};

// A run of `needed` free clusters holds at least minWords = (needed - 63) / 64 whole free words,
// and those at least (minWords + 1) / G - 1 whole free groups of G words in a row (groups aligned
// in the chunk): single words are looked at only where a stretch of that many free groups ends.
template <int G, class Group>
inline Scan ScanGroups(const std::uint64_t* words, std::int64_t count, std::int64_t open, std::int64_t needed) {
    Scan scan;
    const std::int64_t whole = count / 64;
    std::int64_t resume = 0;  // the first word no run has been judged in
    if (open > 0) {
        // The run carried from the chunk before may be long already: judged here, whatever its
        // length in this chunk.
        std::int64_t w = 0;
        while (w + G <= whole && Group::Free(words + w)) w += G;
        while (w < whole && words[w] == 0) ++w;
        open += 64 * w;
        if (w == whole) return ScanWords(words, whole, count, open, needed);
        if (ScanWord(words[w], 64, w * 64, needed, open, scan)) return scan;
        resume = w + 1;
    }
    const std::int64_t minWords = (needed - 63) / 64;
    const std::int64_t minGroups = (minWords + 1 - G) / G;
    const std::int64_t firstGroup = (resume + G - 1) / G;
    const std::int64_t endGroup = whole / G;
    if (firstGroup >= endGroup) return ScanWords(words, resume, count, open, needed);

    // From a free word back to the word in use before it: there is one within a group, or the
    // chunk begins (then nothing was carried into it, see above).
    auto stretchStart = [words](std::int64_t a) {
        while (a > 0 && words[a - 1] == 0) --a;
        return a;
    };
    auto freeBitsBefore = [words](std::int64_t a) -> std::int64_t {
        return a == 0 ? 0 : std::countl_zero(words[a - 1]);
    };
    std::int64_t freeGroups = 0;  // free groups in a row before group g
    for (std::int64_t g = firstGroup; g < endGroup; ++g) {
        const bool isFree = Group::Free(words + g * G);
        if (!isFree && freeGroups >= minGroups) [[unlikely]] {
            std::int64_t b = g * G;
            while (words[b] == 0) ++b;
            const std::int64_t a = stretchStart((g - freeGroups) * G);
            const int after = std::countr_zero(words[b]);
            const std::int64_t length = freeBitsBefore(a) + 64 * (b - a) + after;
            if (length >= needed) return {true, 64 * b + after, length};
        }
        freeGroups = isFree ? freeGroups + 1 : 0;
    }
    // The run open where the groups end goes on into the last words.
    const std::int64_t groupsEnd = endGroup * G;
    const std::int64_t a = stretchStart(groupsEnd - freeGroups * G);
    return ScanWords(words, groupsEnd, count, freeBitsBefore(a) + 64 * (groupsEnd - a), needed);
}

template <int G>
Scan ScanGroupsPortable(const std::uint64_t* words, std::int64_t count, std::int64_t open, std::int64_t needed) {
    return ScanGroups<G, PortableGroup<G>>(words, count, open, needed);
}

#ifdef OMBRIX_HAVE_AVX2_PATH
template <int G>
struct Avx2Group {
    static_assert(G % 4 == 0);
    __attribute__((target("avx2"))) static __m256i Load(const std::uint64_t* w) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    }
    // Two chains of ORs, unrolled, so the loads and not the ORs set the pace.
    __attribute__((target("avx2"))) static bool Free(const std::uint64_t* w) {
        __m256i any = Load(w);
        if constexpr (G >= 8) {
            __m256i more = Load(w + 4);
#pragma GCC unroll 4
            for (int i = 8; i < G; i += 8) {
                any = _mm256_or_si256(any, Load(w + i));
                more = _mm256_or_si256(more, Load(w + i + 4));
            }
            any = _mm256_or_si256(any, more);
        }
        return _mm256_testz_si256(any, any) != 0;
    }
};

// The same scan built for AVX2, everything it calls folded into it.
template <int G>
__attribute__((target("avx2"), flatten)) Scan ScanGroupsAvx2(const std::uint64_t* words, std::int64_t count,
                                                             std::int64_t open, std::int64_t needed) {
    return ScanGroups<G, Avx2Group<G>>(words, count, open, needed);
}

bool HaveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

using ChunkScan = Scan (*)(const std::uint64_t* words, std::int64_t count, std::int64_t open, std::int64_t needed);

// The widest group of which every run of `needed` clusters holds at least one whole, and the
// build of the scan this processor runs fastest.
ChunkScan PickScan(std::int64_t needed) {
    if (needed < 127) return ScanEveryRun;  // a run this short may hold no whole free word
    const std::int64_t minWords = (needed - 63) / 64;
#ifdef OMBRIX_HAVE_AVX2_PATH
    static const bool avx2 = HaveAvx2();
    if (avx2) {
        if (minWords + 1 >= 64) return ScanGroupsAvx2<32>;
        if (minWords + 1 >= 32) return ScanGroupsAvx2<16>;
        if (minWords + 1 >= 16) return ScanGroupsAvx2<8>;
        if (minWords + 1 >= 8) return ScanGroupsAvx2<4>;
    }
#endif
    if (minWords + 1 >= 64) return ScanGroupsPortable<32>;
    if (minWords + 1 >= 32) return ScanGroupsPortable<16>;
    if (minWords + 1 >= 16) return ScanGroupsPortable<8>;
    if (minWords + 1 >= 8) return ScanGroupsPortable<4>;
    if (minWords + 1 >= 4) return ScanGroupsPortable<2>;
    return ScanGroupsPortable<1>;
}

// The reply buffer of a thread, kept from call to call: a file at a time asks for a region, and
// allocating 128 KiB for each cost more than the scan of a small volume. Zeroed once, so the
// scan's whole-word reads past the bits of a short reply read defined (if stale) bytes, and never
// count. Aligned to a page: a backend's copy into it then meets the source at the same offset
// within a page when that is a large heap block, and a copy between mismatched offsets ran at
// half the speed.
struct alignas(4096) ReplyBuffer {
    std::uint64_t words[(kReplySize + 7) / 8];
};

}  // namespace

std::int64_t FindFreeRegion(plat::HANDLE hVolume, std::int64_t& StartLcn, std::int64_t& RunLength,
                            std::int64_t Needed) {
    thread_local const std::unique_ptr<ReplyBuffer> reply = std::make_unique<ReplyBuffer>();
    auto* bytes = reinterpret_cast<std::uint8_t*>(reply->words);
    const std::uint64_t* words = reply->words + plat::kReplyHeaderSize / sizeof(std::uint64_t);
    // A run holds at least one free cluster, whatever is asked for.
    const std::int64_t needed = Needed > 1 ? Needed : 1;
    const ChunkScan scanChunk = PickScan(needed);

    std::int64_t runStart = NoLcn;  // the run open from one chunk into the next
    std::int64_t runLength = 0;
    std::int64_t requestLcn = 0;
    for (;;) {
        plat::STARTING_LCN_INPUT_BUFFER input{requestLcn};
        plat::NTSTATUS status =
            IssueFsControl(hVolume, plat::FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, bytes, kReplySize);
        if (status != plat::STATUS_SUCCESS && status != plat::STATUS_BUFFER_OVERFLOW) return -1;

        std::int64_t chunkStart;
        std::int64_t bitmapSize;
        std::memcpy(&chunkStart, bytes + offsetof(plat::VOLUME_BITMAP_BUFFER, StartingLcn), sizeof chunkStart);
        std::memcpy(&bitmapSize, bytes + offsetof(plat::VOLUME_BITMAP_BUFFER, BitmapSize), sizeof bitmapSize);
        // A reply that examines no bit is the end of the bitmap; asking again would never end.
        if (bitmapSize <= 0) break;
        std::int64_t count = bitmapSize < kBitmapChunkClusters ? bitmapSize : kBitmapChunkClusters;
        // A chunk that would begin before the volume or end past the last LCN there can be is no
        // bitmap to place a file by.
        if (std::int64_t end = 0; chunkStart < 0 || __builtin_add_overflow(chunkStart, count, &end)) return -1;

        const Scan scan = scanChunk(words, count, runLength, needed);
        if (scan.found) {
            // A run longer than the chunk up to its end began in a chunk before.
            StartLcn = scan.end >= scan.length ? chunkStart + scan.end - scan.length : runStart;
            RunLength = scan.length;
            return scan.length;
        }
        if (scan.length == 0) {
            runStart = NoLcn;
        } else if (scan.length <= count) {
            runStart = chunkStart + count - scan.length;
        }
        runLength = scan.length;

        if (status == plat::STATUS_SUCCESS) break;
        std::int64_t next = chunkStart + count;
        // A reply that does not move the search forward is taken as the end of the bitmap.
        if (next <= requestLcn) break;
        requestLcn = next;
    }
    if (runLength >= needed) {
        StartLcn = runStart;
        RunLength = runLength;
        return runLength;
    }
    return -1;
}

}  // namespace DefragAPI
