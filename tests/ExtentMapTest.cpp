// SPDX-License-Identifier: GPL-2.0-or-later
// The engine reading a file's extent map (ReadExtents): batches, merging, failing, pending and
// malformed retrieval replies.
#include "EngineFixture.h"

namespace ombrix_test {
namespace {

// Records read as {VCN, LCN, on-disk clusters, Span}, with LCN -1 for a hole, as the merge table
// below bears out. A resident file gets STATUS_END_OF_FILE with no records and zero count and
// total.
TEST_F(EngineTest, ReadExtentsOfSmallFiles) {
    volume_->AddResidentFile("resident.txt", "tiny");
    volume_->AddFile("one.dat", {{700, 500}});
    volume_->AddFile("sparse.dat", {{-1, 16}, {500, 4}});
    struct Case {
        std::string name;
        plat::NTSTATUS status;
        Recs records;
        std::int64_t total;
    };
    const Case cases[] = {
        {"M:\\resident.txt", plat::STATUS_END_OF_FILE, {}, 0},
        {"M:\\one.dat", plat::STATUS_SUCCESS, {{0, 700, 500, 500}}, 500},
        {"M:\\sparse.dat", plat::STATUS_SUCCESS, {{0, -1, 16, 16}, {16, 500, 4, 4}}, 20},
    };
    for (const auto& c : cases) {
        auto list = NewExtentList();
        // Both start at -5, so the resident case's expected 0 and 0 show the outputs are written
        // even when no record comes back.
        std::int64_t count = -5, total = -5;
        EXPECT_EQ(Read(c.name, count, total, *list), c.status) << c.name;
        EXPECT_EQ(Records(*list), c.records) << c.name;
        // count is the number of records appended; total is the sum of their spans, 16 + 4 = 20
        // for the sparse file.
        EXPECT_EQ(count, static_cast<std::int64_t>(c.records.size()));
        EXPECT_EQ(total, c.total);
    }
}

// Run i covers the single cluster at LCN 2i: ManyRuns(3) maps VCNs 0, 1 and 2 to LCNs 0, 2 and 4.
std::vector<MemRun> ManyRuns(int n) {
    std::vector<MemRun> runs;
    for (int i = 0; i < n; ++i) runs.push_back({i * 2, 1});  // every other cluster: nothing joins
    return runs;
}

// The 10,000 runs end at LCN 19,998, inside the 30,000-cluster volume. The retrieval requests
// start at VCNs 0, 4096 and 8192, so each full reply carried 4,096 runs and the third the
// remaining 1,808. Every record comes back unmerged as {i, 2i, 1, 1}.
TEST_F(EngineTest, TenThousandRunsAreReadInThreeBatches) {
    auto big = MountMemory('B', 30000);
    big->AddFile("big.dat", ManyRuns(10000));
    auto list = NewExtentList();
    std::int64_t count = 0, total = 0;
    plat::HANDLE file, vol;
    ASSERT_EQ(OpenFileAndVolume("B:\\big.dat", file, vol), 0);
    EXPECT_EQ(ReadExtents(file, count, total, *list), plat::STATUS_SUCCESS);
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
    EXPECT_EQ(big.faults->RetrievalStarts(), (std::vector<std::int64_t>{0, 4096, 8192}));
    EXPECT_EQ(count, 10000);
    EXPECT_EQ(total, 10000);
    ASSERT_EQ(list->Count(), 10000);
    for (std::int32_t i = 0; i < 10000; ++i) ASSERT_EQ(list->Get(i), (TExtentRec{i, 2 * i, 1, 1}));
}

// A failed request, or one that pends and then fails, ends the reading with its status but keeps
// the records of the replies before it. At 4,096 per reply, failing the third request keeps 8,192
// and failing the first keeps none. A request that pends and then succeeds lets the reading go on
// to all 10,000.
TEST_F(EngineTest, FailedOrPendingRetrievalRequests) {
    struct Case {
        const char* what;
        int nth;
        bool pending;
        plat::NTSTATUS status;  // injected
        plat::NTSTATUS result;
        std::int64_t count;
    };
    const plat::NTSTATUS failure = plat::STATUS_IO_DEVICE_ERROR;
    const Case cases[] = {
        {"third request fails", 3, false, failure, failure, 8192},
        {"first request fails", 1, false, failure, failure, 0},
        {"second pends, then fails", 2, true, failure, failure, 4096},
        {"every request pends and succeeds", 2, true, plat::STATUS_SUCCESS, plat::STATUS_SUCCESS, 10000},
    };
    for (const auto& c : cases) {
        auto big = MountMemory('B', 30000);
        big->AddFile("big.dat", ManyRuns(10000));
        if (c.pending) {
            big.faults->PendRequest(plat::FSCTL_GET_RETRIEVAL_POINTERS, c.nth, c.status);
        } else {
            big.faults->FailRequest(plat::FSCTL_GET_RETRIEVAL_POINTERS, c.nth, c.status);
        }
        auto list = NewExtentList();
        std::int64_t count = 0, total = 0;
        plat::HANDLE file, vol;
        ASSERT_EQ(OpenFileAndVolume("B:\\big.dat", file, vol), 0);
        EXPECT_EQ(ReadExtents(file, count, total, *list), c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        // Each run is one cluster, so total matches the record count.
        EXPECT_EQ(total, c.count) << c.what;
        EXPECT_EQ(list->Count(), c.count) << c.what;
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
    }
}

// As the cases show, a record joins the one before when its LCN is that one's LCN plus its on-disk
// clusters. A hole (LCN -1) joins the record before it and adds to Span only. Traced for the
// chain: {0,10,2} and {2,12,2} give {0,10,4,4}, and the hole makes Span 5. {5,14,1} starts at 10 +
// 4, giving {0,10,5,6}. {6,40,1} starts anew and {7,41,1} joins it. A run after a leading hole
// starts a new record.
TEST_F(EngineTest, MergeExtentsTable) {
    struct Case {
        const char* what;
        Recs in;
        Recs out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one record", {{0, 700, 500, 500}}, {{0, 700, 500, 500}}},
        {"continuing runs", {{0, 100, 10, 10}, {10, 110, 5, 5}}, {{0, 100, 15, 15}}},
        {"compressed, contiguous",
         {{0, 100, 10, 10}, {10, -1, 6, 6}, {16, 110, 8, 8}, {24, -1, 8, 8}},
         {{0, 100, 18, 32}}},
        {"virtual run between fragments",
         {{0, 100, 10, 10}, {10, -1, 6, 6}, {16, 500, 8, 8}},
         {{0, 100, 10, 16}, {16, 500, 8, 8}}},
        {"leading hole", {{0, -1, 16, 16}, {16, 500, 4, 4}}, {{0, -1, 16, 16}, {16, 500, 4, 4}}},
        // NoLcn + Length would be 15: a virtual first record is not continued by a run there.
        {"leading hole, run at Length - 1", {{0, -1, 16, 16}, {16, 15, 4, 4}}, {{0, -1, 16, 16}, {16, 15, 4, 4}}},
        {"leading holes fold together", {{0, -1, 4, 4}, {4, -1, 4, 4}, {8, 9, 2, 2}}, {{0, -1, 4, 8}, {8, 9, 2, 2}}},
        {"only virtual", {{0, -1, 16, 16}}, {{0, -1, 16, 16}}},
        {"chain collapses in one pass",
         {{0, 10, 2, 2}, {2, 12, 2, 2}, {4, -1, 1, 1}, {5, 14, 1, 1}, {6, 40, 1, 1}, {7, 41, 1, 1}},
         {{0, 10, 5, 6}, {6, 40, 2, 2}}},
        {"backwards is a new fragment", {{0, 100, 10, 10}, {10, 90, 10, 10}}, {{0, 100, 10, 10}, {10, 90, 10, 10}}},
    };
    for (const auto& c : cases) {
        TExtentList list;
        for (const auto& r : c.in) list.Append(r);
        // MergeExtents takes the record count in and rewrites it with the count after merging.
        std::int64_t count = static_cast<std::int64_t>(c.in.size());
        MergeExtents(count, list);
        EXPECT_EQ(Records(list), c.out) << c.what;
        EXPECT_EQ(count, static_cast<std::int64_t>(c.out.size())) << c.what;
    }
    FreeExtentList(nullptr);  // no list: nothing happens
}

// What ReadExtents makes of the retrieval replies a handler scripts, for a file on drive S:.
struct ScriptedRead {
    plat::NTSTATUS status = plat::STATUS_SUCCESS;
    std::int64_t count = 0, total = 0;
    ExtentListPtr list = NewExtentList();
    int calls = 0;
};

// Mounts on S: a ScriptedVolume whose handler writes each reply into the output buffer and returns
// its status, and reads the extents of a one-cluster file there. The volume's call count is copied
// out, so tests can see how many replies were asked for.
ScriptedRead ReadScripted(ScriptedVolume::Handler handler) {
    auto scripted = std::make_shared<ScriptedVolume>(std::move(handler));
    scripted->AddFile("f.dat", {{1, 1}});
    dos::MountVolume('S', scripted);
    ScriptedRead read;
    plat::HANDLE file, vol;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function, which this
    // value-returning helper cannot do.
    EXPECT_EQ(OpenFileAndVolume("S:\\f.dat", file, vol), 0);
    read.status = ReadExtents(file, read.count, read.total, *read.list);
    read.calls = scripted->calls;
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
    return read;
}

// A STATUS_BUFFER_OVERFLOW reply claims more entries follow, yet holds none. The reading must end
// after that one call, failed and with no records, rather than ask again.
TEST_F(EngineTest, OverflowReplyWithoutEntriesEndsTheReading) {
    ScriptedRead read = ReadScripted([](plat::DWORD, const void*, void* out, plat::DWORD) {
        std::memset(out, 0, 16);  // ExtentCount 0, StartingVcn 0
        return plat::STATUS_BUFFER_OVERFLOW;
    });
    EXPECT_NE(read.status, plat::STATUS_SUCCESS);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(read.count, 0);
}

// Each reply follows the retrieval pointers buffer layout: a DWORD ExtentCount at byte 0,
// StartingVcn at byte 8, then (NextVcn, Lcn) pairs from byte 16. The first entry ends at
// StartingVcn + 4 at LCN 100.
TEST_F(EngineTest, MalformedRetrievalRepliesEndTheReading) {
    // One reply (STATUS_SUCCESS) with a good first run {0; 100; 4} and then the entry under test:
    // the reading stops there as failed, keeping the good record, and no sum ever overflows.
    constexpr std::int64_t kMax = INT64_MAX;
    struct Case {
        const char* what;
        std::int64_t startingVcn;
        std::int64_t nextVcn, lcn;  // the second entry
        std::int64_t records;       // kept
    };
    // In the second entry, NextVcn 4 equals the first's end and 2 lies before it. LCN -5 is
    // negative but not the hole value -1. From LCN kMax - 2, four clusters would pass kMax. A hole
    // from VCN 4 to kMax spans kMax - 4 and brings the total to exactly kMax, so both records
    // stay. A StartingVcn of -kMax rejects even the first entry.
    const Case cases[] = {
        {"a run of no clusters", 0, 4, 200, 1},
        {"a run going backwards", 0, 2, 200, 1},
        {"an LCN before the volume", 0, 8, -5, 1},
        {"clusters past the last LCN there can be", 0, 8, kMax - 2, 1},
        {"a hole up to the last VCN there can be", 0, kMax, -1, 2},
        {"a reply starting at a negative VCN", -kMax, 8, 200, 0},
    };
    for (const Case& c : cases) {
        ScriptedRead read = ReadScripted([&](plat::DWORD, const void*, void* out, plat::DWORD) {
            plat::DWORD extentCount = 2;
            std::int64_t entries[4] = {c.startingVcn + 4, 100, c.nextVcn, c.lcn};
            auto* bytes = static_cast<std::uint8_t*>(out);
            std::memcpy(bytes, &extentCount, sizeof extentCount);
            std::memcpy(bytes + 8, &c.startingVcn, 8);
            std::memcpy(bytes + 16, entries, sizeof entries);
            return plat::STATUS_SUCCESS;
        });
        // The reading succeeds exactly when both entries are kept.
        EXPECT_EQ(read.status == plat::STATUS_SUCCESS, c.records == 2) << c.what;
        EXPECT_EQ(read.list->Count(), c.records) << c.what;
        EXPECT_EQ(read.count, c.records) << c.what;
        // total must equal the spans of the kept records alone, so a rejected entry adds nothing
        // to it.
        std::int64_t sum = 0;
        for (std::int32_t i = 0; i < read.list->Count(); ++i) sum += read.list->Get(i).Span;
        EXPECT_EQ(read.total, sum) << c.what;
        // Merging what was kept must still leave count equal to the list's length.
        MergeExtents(read.count, *read.list);
        EXPECT_EQ(read.count, read.list->Count()) << c.what;
    }
}

}  // namespace
}  // namespace ombrix_test
