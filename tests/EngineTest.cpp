// SPDX-License-Identifier: GPL-2.0-or-later
// The engine against the in-memory volume: file and volume access, the extent map, the
// free-region search and the defragmentation of a file, with every trace message in order.
#include <cstring>
#include <functional>

#include "TestSupport.h"
#include "engine/DefragAPI.h"
#include "platform/Platform.h"

namespace DefragAPI {
// Defined in DefragAPI so gtest finds it by argument-dependent lookup and shows failing records as
// {StartVcn;Lcn;Length;Span}.
void PrintTo(const TExtentRec& r, std::ostream* out) {
    *out << "{" << r.StartVcn << ";" << r.Lcn << ";" << r.Length << ";" << r.Span << "}";
}
}  // namespace DefragAPI

namespace dos {
// Lets failures print volume runs as {lcn,length}.
void PrintTo(const MemoryVolume::Run& r, std::ostream* out) { *out << "{" << r.lcn << "," << r.length << "}"; }
}  // namespace dos

namespace ombrix_test {
namespace {

using namespace DefragAPI;
using MemRun = dos::MemoryVolume::Run;
using Recs = std::vector<TExtentRec>;

// Copies the list into a vector so that a whole map can be compared with one EXPECT_EQ against a
// table row.
Recs Records(const TExtentList& list) {
    Recs out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
    return out;
}

// A volume whose control requests are answered by the test itself, for replies no real volume
// gives.
class ScriptedVolume : public dos::MemoryVolume {
public:
    using Handler = std::function<plat::NTSTATUS(plat::DWORD code, const void* in, void* out, plat::DWORD outLen)>;
    // The base volume is built with size 1024; tests that need a map or a bitmap get it only from
    // the handler.
    explicit ScriptedVolume(Handler handler) : MemoryVolume(1024), handler_(std::move(handler)) {}
    // Every control request, whatever its code, goes to the handler; the status it gives is both
    // returned and stored as the final status.
    plat::NTSTATUS FsControl(dos::VolFile*, plat::DWORD code, const void* in, plat::DWORD, void* out,
                             plat::DWORD outLen, dos::VolFile*, plat::NTSTATUS& finalStatus) override {
        // Counted so that tests can check how many requests the engine made before it stopped.
        ++calls;
        finalStatus = handler_(code, in, out, outLen);
        return finalStatus;
    }
    int calls = 0;

private:
    Handler handler_;
};

class EngineTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        // Each test starts with M: holding 4096 clusters; cases that need another size mount M:
        // again with their own drive object.
        volume_ = MountMemory('M', 4096);
        // Both sinks append to trace_ in call order, as "level text" or "level code N", so tests
        // can compare the whole trace line by line.
        SetTraceSinks([this](std::int32_t level, const std::string& text) {
                          trace_.push_back(std::to_string(level) + " " + text);
                      },
                      [this](std::int32_t level, std::uint32_t code) {
                          trace_.push_back(std::to_string(level) + " code " + std::to_string(code));
                      });
    }
    void TearDown() override {
        // The sinks capture this, so they are cleared before the fixture goes away.
        SetTraceSinks(nullptr, nullptr);
        // Every test must close each handle it opens; a leak fails the test that caused it.
        EXPECT_EQ(dos::OpenHandleCount(), 0u) << "handles left open";
        FrontEndTest::TearDown();
    }

    // Reads the map of a file of the M: drive.
    plat::NTSTATUS Read(const std::string& name, std::int64_t& count, std::int64_t& total, TExtentList& list) {
        plat::HANDLE file, vol;
        EXPECT_EQ(OpenFileAndVolume(name, file, vol), 0);
        // Only the file handle is used for the map; the volume handle is opened as a side effect
        // and is closed as well, so the handle check passes.
        plat::NTSTATUS status = ReadExtents(file, count, total, list);
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
        return status;
    }

    // Opens M:\anchor only to obtain a volume handle; every free-region case adds an empty anchor
    // file for this purpose.
    std::int64_t Find(std::int64_t needed, std::int64_t& start, std::int64_t& length) {
        plat::HANDLE file, vol;
        EXPECT_EQ(OpenFileAndVolume("M:\\anchor", file, vol), 0);
        std::int64_t result = FindFreeRegion(vol, start, length, needed);
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
        return result;
    }

    MemoryDrive volume_;
    std::vector<std::string> trace_;
};

// ---- File and volume access ----

TEST_F(EngineTest, OpenFileAndVolumePaths) {
    volume_->AddFile("f.dat", {{100, 5}});
    // N: is remote and U: is of unknown type; the rows below expect OpenFileAndVolume to reject
    // both before it opens anything.
    auto net = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_REMOTE);
    net->AddFile("f.dat", {{1, 1}});
    dos::MountVolume('N', net);
    auto unknown = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_UNKNOWN);
    dos::MountVolume('U', unknown);
    auto noDevice = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_REMOVABLE);
    noDevice->AddFile("f.dat", {{1, 1}});
    // R: lets the file open but refuses the volume device, so the expected result is 5 with only
    // the file handle valid.
    MountWithFaults('R', noDevice)->RefuseDeviceOpen(plat::ERROR_ACCESS_DENIED);
    // CD-ROM and RAM-disk drives are accepted like the fixed M: drive.
    for (auto [letter, type] : {std::pair{'C', plat::DRIVE_CDROM}, std::pair{'D', plat::DRIVE_RAMDISK}}) {
        auto v = std::make_shared<dos::MemoryVolume>(64, type);
        v->AddFile("f.dat", {{1, 1}});
        dos::MountVolume(letter, v);
    }

    // The expected return code, and whether each handle comes back valid.
    struct Case {
        std::string name;
        std::int32_t result;
        bool fileOpen, volumeOpen;
    };
    const Case cases[] = {
        {"M:\\f.dat", 0, true, true},
        {"m:\\f.dat", 0, true, true},
        {"N:\\f.dat", 1, false, false},
        {"U:\\f.dat", 1, false, false},
        {"\\\\server\\share\\f.dat", 1, false, false},
        {"Q:\\f.dat", 3, false, false},  // no volume: passes the screen, the file open fails
        {"M:\\missing.dat", 2, false, false},
        {"M:\\nodir\\f.dat", 3, false, false},
        {"R:\\f.dat", 5, true, false},
        {"C:\\f.dat", 0, true, true},
        {"D:\\f.dat", 0, true, true},
    };
    for (const auto& c : cases) {
        plat::HANDLE file = nullptr, vol = nullptr;
        EXPECT_EQ(OpenFileAndVolume(c.name, file, vol), c.result) << c.name;
        // The handles start as nullptr, so these checks also prove that a failed open writes
        // INVALID_HANDLE_VALUE rather than leaving the handle untouched.
        EXPECT_EQ(file != plat::INVALID_HANDLE_VALUE, c.fileOpen) << c.name;
        EXPECT_EQ(vol != plat::INVALID_HANDLE_VALUE, c.volumeOpen) << c.name;
        plat::CloseHandle(file);
        plat::CloseHandle(vol);  // harmless on INVALID_HANDLE_VALUE
    }
}

// ---- Extent map ----

TEST_F(EngineTest, ReadExtentsOfSmallFiles) {
    // A resident file owns no clusters, so its map is empty with STATUS_END_OF_FILE and a total of
    // 0.
    volume_->AddResidentFile("resident.txt", "tiny");
    volume_->AddFile("one.dat", {{700, 500}});
    // An LCN of -1 is a hole; it stays a record with Lcn -1, and its clusters count toward the
    // total: 16 + 4 = 20.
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
        // Preset to -5 so that the test proves both outputs are written, even for the resident
        // file.
        std::int64_t count = -5, total = -5;
        EXPECT_EQ(Read(c.name, count, total, *list), c.status) << c.name;
        EXPECT_EQ(Records(*list), c.records) << c.name;
        EXPECT_EQ(count, static_cast<std::int64_t>(c.records.size()));
        EXPECT_EQ(total, c.total);
    }
}

// Places n one-cluster runs at LCNs 0, 2, 4 and so on; the one-cluster gaps keep every run a
// separate record.
std::vector<MemRun> ManyRuns(int n) {
    std::vector<MemRun> runs;
    for (int i = 0; i < n; ++i) runs.push_back({i * 2, 1});  // every other cluster: nothing joins
    return runs;
}

// The map is fetched in batches of 4096 runs, so 10000 runs take requests starting at VCN 0, 4096
// and 8192; record i must be {i; 2i; 1; 1}.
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

// Records from batches completed before a failure are kept: a failed third request leaves 2 × 4096
// = 8192, a failed first request leaves 0, and a pended second request that fails leaves 4096.
TEST_F(EngineTest, FailedOrPendingRetrievalRequests) {
    struct Case {
        const char* what;
        // The 1-based index of the retrieval request that receives the injected status.
        int nth;
        // True when the request first pends and completes later with the status, rather than
        // failing at once.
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
        // Each case mounts B: again, so the faults injected in one case do not affect the next.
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
        // Every run is one cluster long, so the total equals the record count.
        EXPECT_EQ(total, c.count) << c.what;
        EXPECT_EQ(list->Count(), c.count) << c.what;
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
    }
}

// Records are {StartVcn; Lcn; Length; Span}. A run continues a record when its Lcn equals the
// record's Lcn + Length, so holes after a real run fold into its Span only; "compressed" gives 100
// + 10 = 110 and so joins, for a Length of 10 + 8 = 18 and a Span of 32.
TEST_F(EngineTest, MergeExtentsTable) {
    struct Case {
        const char* what;
        Recs in;
        Recs out;
    };
    // In the chain, 10 + 2 = 12 joins, the hole adds to the Span only, and 10 + 4 = 14 joins
    // again, giving Length 5 and Span 6; LCN 40 starts a new record, and LCN 41 joins it.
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
        // Count is both input and output: it goes in as the number of raw records and comes out as
        // the number left after merging.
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
    // Each read gets its own fresh list.
    ExtentListPtr list = NewExtentList();
    int calls = 0;
};

// Mounts a new scripted S: for each call; the handler answers every retrieval request, and the
// result captures the status, the counts and the number of requests before both handles are
// closed.
ScriptedRead ReadScripted(ScriptedVolume::Handler handler) {
    auto scripted = std::make_shared<ScriptedVolume>(std::move(handler));
    // The run added here only makes f.dat exist; its map comes entirely from the handler.
    scripted->AddFile("f.dat", {{1, 1}});
    dos::MountVolume('S', scripted);
    ScriptedRead read;
    plat::HANDLE file, vol;
    EXPECT_EQ(OpenFileAndVolume("S:\\f.dat", file, vol), 0);
    read.status = ReadExtents(file, read.count, read.total, *read.list);
    read.calls = scripted->calls;
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
    return read;
}

// An overflow reply that carries no entries moves the reading nowhere; the engine must stop after
// that single request and report failure rather than ask again.
TEST_F(EngineTest, OverflowReplyWithoutEntriesEndsTheReading) {
    ScriptedRead read = ReadScripted([](plat::DWORD, const void*, void* out, plat::DWORD) {
        // The reply layout used here is a 32-bit ExtentCount padded to 8 bytes, then StartingVcn
        // at offset 8, then the entries from offset 16.
        std::memset(out, 0, 16);  // ExtentCount 0, StartingVcn 0
        return plat::STATUS_BUFFER_OVERFLOW;
    });
    EXPECT_NE(read.status, plat::STATUS_SUCCESS);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(read.count, 0);
}

TEST_F(EngineTest, MalformedRetrievalRepliesEndTheReading) {
    // One reply (STATUS_SUCCESS) with a good first run {0; 100; 4} and then the entry under test:
    // the reading stops there as failed, keeping the good record, and no sum ever overflows.
    constexpr std::int64_t kMax = INT64_MAX;
    struct Case {
        const char* what;
        std::int64_t startingVcn;
        std::int64_t nextVcn, lcn;  // the second entry
        // How many records must survive.
        std::int64_t records;       // kept
    };
    // Each entry is {NextVcn, Lcn}. A NextVcn of 4 repeats the first run's end, and 2 goes
    // backwards; -5 is negative but is not the hole value -1; kMax - 2 plus 4 clusters passes
    // INT64_MAX; a hole up to kMax is valid, so both records are kept; a StartingVcn of -kMax
    // spoils even the first entry.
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
            // The first run covers four VCNs from startingVcn at LCN 100; the second run ends at
            // nextVcn at the given lcn.
            std::int64_t entries[4] = {c.startingVcn + 4, 100, c.nextVcn, c.lcn};
            auto* bytes = static_cast<std::uint8_t*>(out);
            std::memcpy(bytes, &extentCount, sizeof extentCount);
            std::memcpy(bytes + 8, &c.startingVcn, 8);
            std::memcpy(bytes + 16, entries, sizeof entries);
            return plat::STATUS_SUCCESS;
        });
        // Success is expected only in the row where both entries are accepted.
        EXPECT_EQ(read.status == plat::STATUS_SUCCESS, c.records == 2) << c.what;
        EXPECT_EQ(read.list->Count(), c.records) << c.what;
        EXPECT_EQ(read.count, c.records) << c.what;
        std::int64_t sum = 0;
        for (std::int32_t i = 0; i < read.list->Count(); ++i) sum += read.list->Get(i).Span;
        // Rejected entries must add nothing to the total; it always equals the sum of the kept
        // Spans.
        EXPECT_EQ(read.total, sum) << c.what;
        // Merging must also keep the count consistent with the list; in the hole row the Span
        // reaches 4 + (kMax - 4) = kMax exactly, without overflowing.
        MergeExtents(read.count, *read.list);
        EXPECT_EQ(read.count, read.list->Count()) << c.what;
    }
}

// ---- Free-region search ----

TEST_F(EngineTest, FreeRegionTable) {
    struct Case {
        const char* what;
        std::int64_t clusters;
        std::vector<std::pair<std::int64_t, std::int64_t>> used;  // lcn, count
        std::int64_t needed;
        // A length of -1 means the search must return -1 and leave both outputs unwritten.
        std::int64_t start, length;  // length -1: not found
    };
    // The search returns the first free run that holds needed clusters and reports that run's
    // whole length, so "whole run reported" gives 5000 for a need of 10; "run to the volume's end"
    // has 4000..4095 free, exactly 96 clusters.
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
        // The sentinels reveal any write made on a failed search.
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
        // The bitmap is read in chunks of 1048576 clusters, so only volumes larger than that need
        // a second request; "crosses a chunk boundary" needs it to learn that its 30-cluster run
        // from 1048570 ends at 1048600.
        int expectedRequests = c.clusters > 1048576 ? 2 : 1;
        EXPECT_EQ(v.faults->RequestCount(plat::FSCTL_GET_VOLUME_BITMAP), expectedRequests) << c.what;
    }
}

// A fit of 100 clusters lies inside the first chunk and is closed by the used cluster at 100, so
// the other two chunks are never requested.
TEST_F(EngineTest, FreeRegionStopsAtTheFirstFitWithoutReadingFurther) {
    auto v = MountMemory('M', 3 * 1048576);
    v->AddFile("anchor", {});
    v->MarkUsed(100, 3 * 1048576 - 100);
    std::int64_t start = 0, length = 0;
    EXPECT_EQ(Find(50, start, length), 100);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(v.faults->RequestCount(plat::FSCTL_GET_VOLUME_BITMAP), 1);
}

// The free run from 1048000 is long enough but still open when the first chunk ends; a failure of
// the next request must discard it rather than report it.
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

// A chunk starting at -8 lies before the volume, and one starting at INT64_MAX - 100 would run
// past the largest LCN once its 4096 clusters are added.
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

// An empty first reply must end the search at -1 instead of repeating the request. In the second
// row only the first 1048576 bits of the 2000000-bit reply count; that run is still open, and the
// empty second reply closes it at length 1048576.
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
                // The first reply starts at LCN 0 with the row's size; any later reply starts at
                // 1048576 with size 0.
                std::int64_t head[2] = {replies == 0 ? 0 : 1048576, replies == 0 ? c.firstSize : 0};
                std::memset(out, 0, outLen);  // every cluster free
                std::memcpy(out, head, sizeof head);
                ++replies;
                // Later replies always signal overflow, so only the engine's own stop rule can end
                // the loop; calls ≤ 2 checks that it did.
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

// ---- File defragmentation ----

struct DefragCase {
    // Names the case in failure messages.
    const char* what;
    // The file's initial runs.
    std::vector<MemRun> runs;
    // Used clusters set besides the file's own runs.
    std::vector<std::pair<std::int64_t, std::int64_t>> used;  // besides the file
    // Each expected move as the volume logs it: starting VCN, destination LCN, cluster count.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t>> moves;  // vcn, lcn, count
    // The file's runs after the defragmentation.
    std::vector<MemRun> after;
};

// The search finds the first free run from LCN 0, so the used ranges decide the region: in "three
// fragments" only 200..234 is free, and the fragments move in VCN order to 200, 210 and 215. In
// "region above it" the only room starts at 900, above the fragment at 500, so nothing moves.
TEST_F(EngineTest, DefragmentFileMoves) {
    // Regions are made by filling the volume below the wanted start.
    const DefragCase cases[] = {
        {"one fragment, region below it", {{500, 40}}, {{0, 100}}, {{0, 100, 40}}, {{100, 40}}},
        {"one fragment, region above it", {{500, 40}}, {{0, 500}, {540, 360}}, {}, {{500, 40}}},
        {"three fragments",
         {{800, 10}, {300, 5}, {900, 20}},
         {{0, 200}, {235, 65}},
         {{0, 200, 10}, {10, 210, 5}, {15, 215, 20}},
         {{200, 35}}},
        {"folded virtual runs",
         {{100, 18}, {-1, 14}, {700, 4}},
         {{0, 100}, {118, 282}, {436, 264}},
         {{0, 400, 32}, {32, 418, 4}},
         {{400, 18}, {-1, 14}, {418, 4}}},
        {"leading hole",
         {{-1, 16}, {500, 4}, {600, 4}},
         {{0, 200}, {224, 276}},
         {{0, 200, 16}, {16, 216, 4}, {20, 220, 4}},
         {{-1, 16}, {216, 8}}},
        {"only virtual", {{-1, 16}}, {}, {}, {{-1, 16}}},
    };
    for (const auto& c : cases) {
        auto v = MountMemory('M', 4096);
        v->AddFile("f.dat", c.runs);
        for (auto [lcn, n] : c.used) v->MarkUsed(lcn, n);
        EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{}), 0) << c.what;
        std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t>> moves;
        for (const auto& m : v.faults->Moves()) moves.emplace_back(m.vcn, m.lcn, m.count);
        EXPECT_EQ(moves, c.moves) << c.what;
        EXPECT_EQ(v->Runs("f.dat"), c.after) << c.what;
    }
}

// Normal ends close with "finished normally" and early exits with "Escaped"; when a move fails,
// the trace ends at the last "processing block" line. In "no region" 60 + 60 = 120 clusters are
// needed and the only free run, 2000..2118, holds 119, yet the result is still 0.
TEST_F(EngineTest, TraceOfEveryPath) {
    const std::string open = "1 <<<< \"Defragment file\" started. File: \"M:\\f.dat\"";
    const std::string closing = "1 >>>> \"Defragment file\" finished normally.";
    const std::string escape = "1 >>>> Escaped from \"Defragment file\".";
    struct Case {
        const char* what;
        std::function<void(MemoryDrive&)> setup;
        std::int32_t result;
        std::vector<std::string> trace;
    };
    // Cast to match how the code sink prints statuses as unsigned numbers.
    const std::uint32_t io = static_cast<std::uint32_t>(plat::STATUS_IO_DEVICE_ERROR);
    const Case cases[] = {
        {"moved", [](MemoryDrive& v) { v->AddFile("f.dat", {{500, 4}, {600, 4}}); }, 0,
         {open, "2     processing block 0", "2     processing block 1", closing}},
        {"resident",
         [](MemoryDrive& v) { v->AddResidentFile("f.dat", "x"); },
         plat::STATUS_END_OF_FILE,
         {open, "1     File \"M:\\f.dat\" alredy MFT placed. Just exitting.", closing}},
        {"map fails",
         [](MemoryDrive& v) {
             v->AddFile("f.dat", {{500, 4}});
             v.faults->FailRequest(plat::FSCTL_GET_RETRIEVAL_POINTERS, 1, plat::STATUS_IO_DEVICE_ERROR);
         },
         plat::STATUS_IO_DEVICE_ERROR,
         {open, "1     Cannot create FileMap for \"M:\\f.dat\". Exit with:", "1 code " + std::to_string(io), escape}},
        {"no region",
         [](MemoryDrive& v) {
             v->AddFile("f.dat", {{10, 60}, {100, 60}});
             v->MarkUsed(0, 4096);
             v->MarkFree(2000, 119);
         },
         0,
         {open, "1     No region to place file \"M:\\f.dat\"!", "1     Need at least 120 clusters to complete!",
          "1     Defragmentation will not performed.", closing}},
        {"second of three moves fails",
         [](MemoryDrive& v) {
             v->AddFile("f.dat", {{500, 4}, {600, 4}, {700, 4}});
             v.faults->FailRequest(plat::FSCTL_MOVE_FILE, 2, plat::STATUS_IO_DEVICE_ERROR);
         },
         plat::STATUS_IO_DEVICE_ERROR,
         {open, "2     processing block 0", "2     processing block 1"}},
        {"move pends and fails",
         [](MemoryDrive& v) {
             v->AddFile("f.dat", {{500, 4}, {600, 4}});
             v.faults->PendRequest(plat::FSCTL_MOVE_FILE, 1, plat::STATUS_ACCESS_DENIED);
         },
         plat::STATUS_ACCESS_DENIED,
         {open, "2     processing block 0"}},
        {"open refused",
         [](MemoryDrive& v) {
             v->AddFile("f.dat", {{500, 4}});
             // A remote drive makes OpenFileAndVolume return 1, which appears both as the result
             // and as "code 1" in the trace.
             v->SetDriveType(plat::DRIVE_REMOTE);
         },
         1,
         {open, "1     Cannot open FILE or volume for \"M:\\f.dat\"! Exit with:", "1 code 1", escape}},
    };
    for (const auto& c : cases) {
        auto v = MountMemory('M', 4096);
        c.setup(v);
        // Mounting and setup happen before the clear, so each case compares only the lines of its
        // own run.
        trace_.clear();
        EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{}), c.result) << c.what;
        EXPECT_EQ(trace_, c.trace) << c.what;
        // Every path, including each failure, must close the handles it opened.
        EXPECT_EQ(dos::OpenHandleCount(), 0u) << c.what;
    }
}

// A successful reply with no entries gives an empty map; DefragmentFile then returns 0 without any
// bitmap or move request, and the handler fails the test if either is made.
TEST_F(EngineTest, SuccessfulMapWithoutRecordsEndsNormally) {
    auto scripted = std::make_shared<ScriptedVolume>([](plat::DWORD code, const void*, void* out, plat::DWORD) {
        EXPECT_EQ(code, plat::FSCTL_GET_RETRIEVAL_POINTERS) << "no search and no move";
        std::memset(out, 0, 16);
        return plat::STATUS_SUCCESS;
    });
    scripted->AddFile("f.dat", {});
    dos::MountVolume('S', scripted);
    EXPECT_EQ(DefragmentFile("S:\\f.dat", TStopHook{}), 0);
    EXPECT_EQ(trace_, (std::vector<std::string>{"1 <<<< \"Defragment file\" started. File: \"S:\\f.dat\"",
                                                "1 >>>> \"Defragment file\" finished normally."}));
}

TEST_F(EngineTest, FailedSecondMoveLeavesTheFirstDone) {
    volume_->AddFile("f.dat", {{500, 4}, {600, 4}, {700, 4}});
    volume_.faults->FailRequest(plat::FSCTL_MOVE_FILE, 2, plat::STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{}), plat::STATUS_IO_DEVICE_ERROR);
    // The first move of four clusters to LCN 0 stays in effect; the later runs keep their places.
    EXPECT_EQ(volume_->Runs("f.dat"), (std::vector<MemRun>{{0, 4}, {600, 4}, {700, 4}}));
    // Both attempts are logged, including the failed second one.
    EXPECT_EQ(volume_.faults->Moves().size(), 2u);
}

// State for CountingHook: the number of calls so far, the call that should return true, and each
// value passed.
struct HookState {
    int calls = 0;
    int stopAt = 0;
    std::vector<std::int32_t> values;
};

// Records each value and returns true on the stopAt-th call, which asks the engine to stop.
bool CountingHook(void* object, std::int32_t value) {
    auto* state = static_cast<HookState*>(object);
    state->values.push_back(value);
    return ++state->calls == state->stopAt;
}

// A global counter, because this hook is given no object to count in.
int unboundCalls = 0;
bool UnboundHook(void*, std::int32_t) {
    ++unboundCalls;
    return false;
}

TEST_F(EngineTest, StopHook) {
    // The hook is consulted before each block: with stopAt 1 nothing moves and only the opening
    // line is traced; with stopAt 3, two moves happen and the trace holds the opening line plus
    // two progress lines. A stop still returns 0 but writes no closing line.
    for (int stopAt : {1, 3}) {
        auto v = MountMemory('M', 4096);
        v->AddFile("f.dat", {{500, 4}, {600, 4}, {700, 4}, {800, 4}});
        HookState state;
        state.stopAt = stopAt;
        trace_.clear();
        EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{&state, CountingHook}), 0);
        EXPECT_EQ(static_cast<int>(v.faults->Moves().size()), stopAt - 1);
        // Every call so far has passed the value 0.
        EXPECT_EQ(state.values, std::vector<std::int32_t>(static_cast<std::size_t>(stopAt), 0));
        EXPECT_EQ(trace_.size(), static_cast<std::size_t>(stopAt)) << "opening and progress only";
    }
    auto v = MountMemory('M', 4096);
    v->AddFile("f.dat", {{500, 4}, {600, 4}});
    // With a null object but a function part, the hook still runs once per block (twice here), and
    // since it returns false both moves happen.
    EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{nullptr, UnboundHook}), 0);
    EXPECT_EQ(unboundCalls, 2) << "a hook with a function part is called without an object";
    EXPECT_EQ(v.faults->Moves().size(), 2u);
}

// The arguments after the handles are the cluster count, the starting VCN and the destination LCN,
// as the expected runs show.
TEST_F(EngineTest, MoveOntoUsedClustersChangesNothing) {
    volume_->AddFile("f.dat", {{500, 4}, {600, 4}});
    volume_->AddFile("g.dat", {{102, 1}});
    plat::HANDLE file, vol;
    ASSERT_EQ(OpenFileAndVolume("M:\\f.dat", file, vol), 0);
    // The range 100..103 includes g.dat's cluster 102, so the move is refused with
    // STATUS_ALREADY_COMMITTED and leaves the map and cluster 100 unchanged.
    EXPECT_EQ(MoveClusters(vol, file, 4, 0, 100), plat::STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(volume_->Runs("f.dat"), (std::vector<MemRun>{{500, 4}, {600, 4}}));
    EXPECT_FALSE(volume_->IsUsed(100));
    // Moves VCNs 4..7, the run at 600, to LCNs 0..3.
    EXPECT_EQ(MoveClusters(vol, file, 4, 4, 0), plat::STATUS_SUCCESS);
    EXPECT_EQ(volume_->Runs("f.dat"), (std::vector<MemRun>{{500, 4}, {0, 4}}));
    EXPECT_FALSE(volume_->IsUsed(600)) << "moved clusters are freed at their old place";
    // Cluster 3 is the last cluster of the destination range 0..3.
    EXPECT_TRUE(volume_->IsUsed(3));
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
}

}  // namespace
}  // namespace ombrix_test
