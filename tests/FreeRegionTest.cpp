// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's free-region search (FindFreeRegion) over volume bitmap replies, real and scripted.
#include "EngineFixture.h"

namespace ombrix_test {
namespace {

// FindFreeRegion returns the length of the whole free run holding the first fit, not just Needed:
// the run from 300 to 5300 gives 5000. It returns -1 when no run is long enough, leaving start and
// length unwritten. A run ending at the volume's end counts: 4000 to 4096 fits 96 but not 97.
TEST_F(EngineTest, FreeRegionTable) {
    struct Case {
        const char* what;
        std::int64_t clusters;
        std::vector<std::pair<std::int64_t, std::int64_t>> used;  // lcn, count
        std::int64_t needed;
        std::int64_t start, length;  // length -1: not found
    };
    const Case cases[] = {
        {"exactly Needed, ended by a used cluster", 4096, {{0, 100}, {110, 3986}}, 10, 100, 10},
        {"too short, then longer", 4096, {{0, 100}, {109, 1}, {200, 3896}}, 10, 110, 90},
        {"whole run reported", 8000, {{0, 300}, {5300, 2700}}, 10, 300, 5000},
        {"run to the volume's end", 4096, {{0, 4000}}, 96, 4000, 96},
        {"run to the end too short", 4096, {{0, 4000}}, 97, 0, -1},
        {"first fit", 4096, {{0, 10}, {30, 10}, {60, 4036}}, 15, 10, 20},
        {"nothing free", 64, {{0, 64}}, 1, 0, -1},
        {"whole volume free", 1000, {}, 1000, 0, 1000},
        {"crosses a chunk boundary", 1048576 + 4096, {{0, 1048570}, {1048600, 4072}}, 20, 1048570, 30},
        {"last chunk partly examined", 1048576 + 10, {{0, 1048576}}, 10, 1048576, 10},
    };
    for (const auto& c : cases) {
        auto v = MountMemory('M', c.clusters);
        v->AddFile("anchor", {});
        for (auto [lcn, n] : c.used) v->MarkUsed(lcn, n);
        std::int64_t start = -77, length = -77;
        std::int64_t result = Find(c.needed, start, length);
        EXPECT_EQ(result, c.length) << c.what;
        if (c.length >= 0) {
            EXPECT_EQ(start, c.start) << c.what;
            EXPECT_EQ(length, c.length) << c.what;
        } else {
            EXPECT_EQ(start, -77) << c.what << ": outputs are not written";
            EXPECT_EQ(length, -77) << c.what;
        }
        // The bitmap is read in chunks of 1,048,576 clusters. Every larger volume here finds its
        // answer only in the second chunk, so it takes two requests.
        int expectedRequests = c.clusters > 1048576 ? 2 : 1;
        EXPECT_EQ(v.faults->RequestCount(plat::FSCTL_GET_VOLUME_BITMAP), expectedRequests) << c.what;
    }
}

// With into = 5, the run covers 1,048,476 to 1,048,581, 105 clusters. Needed 105 finds it; 106
// passes on to the tail at 2,097,152 - 8,192 = 2,088,960. The into values 2567 and 6403 end the
// run inside a 64-bit word.
TEST_F(EngineTest, FreeRegionMeasuresARunCarriedIntoTheNextChunk) {
    // A free run from 100 clusters before the first chunk's end to `into` clusters into the
    // second, then clusters in use, then a run of 8,192 at the volume's end: the carried run is
    // reported for exactly its length, and passed over for one more.
    constexpr std::int64_t kChunk = 1048576, kClusters = 2 * kChunk, kTail = 8192;
    for (std::int64_t into : {std::int64_t{5}, std::int64_t{1000}, std::int64_t{64 * 40 + 7}, std::int64_t{64 * 100 + 3}}) {
        const std::int64_t runLength = 100 + into;
        for (std::int64_t needed : {runLength, runLength + 1}) {
            auto v = MountMemory('M', kClusters);
            v->AddFile("anchor", {});
            v->MarkUsed(0, kChunk - 100);
            // Used from the run's end up to the tail, so the tail is the only other free run.
            v->MarkUsed(kChunk + into, kClusters - kTail - (kChunk + into));
            std::int64_t start = 0, length = 0;
            const bool carried = needed == runLength;
            EXPECT_EQ(Find(needed, start, length), carried ? runLength : kTail) << into << " needed " << needed;
            EXPECT_EQ(start, carried ? kChunk - 100 : kClusters - kTail) << into << " needed " << needed;
        }
    }
}

// The run from 0 to 100 ends at a used cluster inside the first of three chunks. So 100 is
// reported for Needed 50 after a single bitmap request.
TEST_F(EngineTest, FreeRegionStopsAtTheFirstFitWithoutReadingFurther) {
    auto v = MountMemory('M', 3 * 1048576);
    v->AddFile("anchor", {});
    v->MarkUsed(100, 3 * 1048576 - 100);
    std::int64_t start = 0, length = 0;
    EXPECT_EQ(Find(50, start, length), 100);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(v.faults->RequestCount(plat::FSCTL_GET_VOLUME_BITMAP), 1);
}

// A failed request ends the search with -1 and leaves start and length as they were. When the
// second request fails, the run from 1048000, already 576 clusters long when the first chunk ends,
// is not reported.
TEST_F(EngineTest, FreeRegionRequestFailures) {
    struct Case {
        const char* what;
        int nth;
        bool pending;
    };
    for (const Case& c : {Case{"first fails", 1, false}, Case{"second fails with a fit open", 2, false},
                          Case{"second pends and fails", 2, true}}) {
        auto v = MountMemory('M', 1048576 + 100);
        v->AddFile("anchor", {});
        v->MarkUsed(0, 1048000);  // a free run from 1048000 to the end: open when chunk 1 ends
        if (c.pending) {
            v.faults->PendRequest(plat::FSCTL_GET_VOLUME_BITMAP, c.nth, plat::STATUS_IO_DEVICE_ERROR);
        } else {
            v.faults->FailRequest(plat::FSCTL_GET_VOLUME_BITMAP, c.nth, plat::STATUS_IO_DEVICE_ERROR);
        }
        std::int64_t start = 5, length = 6;
        EXPECT_EQ(Find(10, start, length), -1) << c.what;
        EXPECT_EQ(start, 5) << c.what;
        EXPECT_EQ(length, 6) << c.what;
    }
}

// Replies carry the volume bitmap layout: StartingLcn and BitmapSize as two 64-bit values, then
// the bits, zero for free. A chunk from -8, or one of 4,096 from INT64_MAX - 100 that would run
// past INT64_MAX, yields -1 with start untouched.
TEST_F(EngineTest, BitmapReplyOutsideTheVolumeFindsNoRegion) {
    // Chunks that begin before LCN 0 or end past the last LCN there can be: no region, whatever
    // their bits say.
    for (std::int64_t chunkStart : {std::int64_t{-8}, INT64_MAX - 100}) {
        auto scripted = std::make_shared<ScriptedVolume>([&](plat::DWORD, const void*, void* out, plat::DWORD outLen) {
            std::int64_t head[2] = {chunkStart, 4096};
            std::memset(out, 0, outLen);  // every cluster free
            std::memcpy(out, head, sizeof head);
            return plat::STATUS_SUCCESS;
        });
        scripted->AddFile("f.dat", {});
        dos::MountVolume('S', scripted);
        plat::HANDLE file, vol;
        ASSERT_EQ(OpenFileAndVolume("S:\\f.dat", file, vol), 0);
        std::int64_t start = 7, length = 7;
        EXPECT_EQ(FindFreeRegion(vol, start, length, 10), -1) << chunkStart;
        EXPECT_EQ(start, 7);
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
    }
}

// A first reply that examines no bit ends the search with -1. In the second case the first reply
// claims 2,000,000 free clusters, yet 1,048,576 is reported. That run is still open and is judged
// when the second reply, at LCN 1,048,576 with BitmapSize 0, ends the search.
TEST_F(EngineTest, BitmapReplyThatExaminesNoBitEndsTheSearch) {
    struct Case {
        const char* what;
        std::int64_t firstSize;  // BitmapSize of the first reply (StartingLcn 0, all free)
        plat::NTSTATUS firstStatus;
        std::int64_t result;
    };
    for (const Case& c : {Case{"empty first reply", 0, plat::STATUS_BUFFER_OVERFLOW, -1},
                          Case{"open run judged at an empty second reply", 2000000, plat::STATUS_BUFFER_OVERFLOW,
                               1048576}}) {
        int replies = 0;
        auto scripted = std::make_shared<ScriptedVolume>(
            [&](plat::DWORD, const void*, void* out, plat::DWORD outLen) -> plat::NTSTATUS {
                // Later replies start at LCN 1,048,576 with BitmapSize 0.
                std::int64_t head[2] = {replies == 0 ? 0 : 1048576, replies == 0 ? c.firstSize : 0};
                std::memset(out, 0, outLen);  // every cluster free
                std::memcpy(out, head, sizeof head);
                ++replies;
                // Every reply after the first returns STATUS_BUFFER_OVERFLOW, so only the empty
                // reply itself can end the search; at most two calls are allowed.
                return replies == 1 ? c.firstStatus : plat::STATUS_BUFFER_OVERFLOW;
            });
        scripted->AddFile("f.dat", {});
        dos::MountVolume('S', scripted);
        plat::HANDLE file, vol;
        ASSERT_EQ(OpenFileAndVolume("S:\\f.dat", file, vol), 0);
        std::int64_t start = 0, length = 0;
        EXPECT_EQ(FindFreeRegion(vol, start, length, 10), c.result) << c.what;
        EXPECT_LE(scripted->calls, 2) << c.what;
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
    }
}

}  // namespace
}  // namespace ombrix_test
