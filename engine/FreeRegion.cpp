// SPDX-License-Identifier: GPL-2.0-or-later
// The free-region search: the volume bitmap read in chunks, scanned a machine word at a time for
// the first free run of at least the wanted length, each candidate run checked from the far end
// of the stretch it would need.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/DefragAPI.h"

namespace DefragAPI {

namespace {

constexpr plat::DWORD kReplySize = plat::kReplyHeaderSize + kBitmapChunkClusters / 8;
static_assert(kReplySize == 131088);
static_assert(std::endian::native == std::endian::little, "bitmap words are read as little-endian");

// Windows at least this wide step across stretches in use by whole windows.
constexpr std::int64_t kWideWindow = 256;

// The search state that survives from one chunk to the next.
struct OpenRun {
    std::int64_t start = NoLcn;
    std::int64_t length = 0;
};

// The first word from w on (below end) that differs from skip, or end. Four words at a time:
// long used or free stretches cost one comparison per 32 bytes, and the word that ends a stretch
// is picked out of its group without a loop.
inline std::int64_t SkipWords(const std::uint64_t* words, std::int64_t w, std::int64_t end, std::uint64_t skip) {
    while (w + 4 <= end) {
        unsigned differs = static_cast<unsigned>(words[w] != skip) | static_cast<unsigned>(words[w + 1] != skip) << 1 |
                           static_cast<unsigned>(words[w + 2] != skip) << 2 |
                           static_cast<unsigned>(words[w + 3] != skip) << 3;
        if (differs != 0) return w + std::countr_zero(differs);
        w += 4;
    }
    while (w < end && words[w] == skip) ++w;
    return w;
}

// The first bit at or after from, below limit, that is set (wantUsed) or clear; limit if none.
inline std::int64_t NextBit(const std::uint64_t* words, std::int64_t from, std::int64_t limit, bool wantUsed) {
    const std::uint64_t flip = wantUsed ? 0 : ~std::uint64_t{0};  // after the flip, wanted bits are set
    std::int64_t w = from / 64;
    std::uint64_t value = (words[w] ^ flip) & (~std::uint64_t{0} << (from % 64));
    if (value == 0) {
        const std::int64_t fullWords = limit / 64;
        w = SkipWords(words, w + 1, fullWords, flip);
        if (w * 64 >= limit) return limit;
        value = words[w] ^ flip;
        if (value == 0) return limit;
    }
    std::int64_t bit = w * 64 + std::countr_zero(value);
    return bit < limit ? bit : limit;  // bits past the chunk's end never count
}

// The last set (used) bit in [from, to), or -1 if every bit there is clear.
inline std::int64_t LastUsedBit(const std::uint64_t* words, std::int64_t from, std::int64_t to) {
    const std::int64_t first = from / 64;
    std::int64_t w = (to - 1) / 64;
    std::uint64_t value = words[w] & (~std::uint64_t{0} >> (63 - (to - 1) % 64));
    for (;;) {
        if (w == first) value &= ~std::uint64_t{0} << (from % 64);
        if (value != 0) return w * 64 + 63 - std::countl_zero(value);
        if (w == first) return -1;
        value = words[--w];
    }
}

}  // namespace

std::int64_t FindFreeRegion(plat::HANDLE hVolume, std::int64_t& StartLcn, std::int64_t& RunLength,
                            std::int64_t Needed) {
    // Room for the head and whole words: the scan reads the bitmap 64 bits at a time. Kept from
    // call to call: a file at a time asks for a region, and clearing or allocating 128 KiB for each
    // cost more than the scan. The scan reads no bit past those the reply fills.
    thread_local std::vector<std::uint64_t> reply(kReplySize / sizeof(std::uint64_t) + 1);
    auto* bytes = reinterpret_cast<std::uint8_t*>(reply.data());
    const std::uint64_t* words = reply.data() + plat::kReplyHeaderSize / sizeof(std::uint64_t);
    OpenRun run;
    std::int64_t requestLcn = 0;
    auto found = [&]() {
        StartLcn = run.start;
        RunLength = run.length;
        return run.length;
    };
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

        // Each candidate run begins at i: the volume's first cluster, a cluster after one in use,
        // or where the open run left the last chunk.
        std::int64_t i = 0;
        while (i < count) {
            if (run.length < Needed) {
                // Only a run that fills the window from i will do, so the window is read from its
                // far end: the last cluster in use there ends every run that begins before it too
                // short, and the next candidate begins after it.
                const std::int64_t windowEnd = i + std::min(Needed - run.length, count - i);
                if (std::int64_t used = LastUsedBit(words, i, windowEnd); used >= 0) {
                    run = OpenRun{};
                    i = used + 1;
                    // A small window would cross a long stretch in use a few clusters at a time:
                    // find the stretch's end a word at a time instead.
                    if (Needed < kWideWindow && i < count) i = NextBit(words, i, count, false);
                    continue;
                }
                if (run.start == NoLcn) run.start = chunkStart + i;
                run.length += windowEnd - i;
                i = windowEnd;
                if (run.length < Needed) break;  // free to the chunk's end: the run goes on
            }
            // Long enough: measure the rest of it. A cluster in use ends it.
            std::int64_t used = NextBit(words, i, count, true);
            run.length += used - i;
            if (used == count) break;
            return found();
        }
        if (status == plat::STATUS_SUCCESS) break;
        std::int64_t next = chunkStart + count;
        // A reply that does not move the search forward is taken as the end of the bitmap.
        if (next <= requestLcn) break;
        requestLcn = next;
    }
    if (run.start != NoLcn && run.length >= Needed) return found();
    return -1;
}

}  // namespace DefragAPI
