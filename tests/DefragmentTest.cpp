// SPDX-License-Identifier: GPL-2.0-or-later
// The engine defragmenting a file (DefragmentFile, MoveClusters): the moves, the trace of every
// path in order, the stop hook.
#include "EngineFixture.h"

namespace ombrix_test {
namespace {

// `runs` are the file's (lcn, length) runs, where lcn -1 marks a virtual run. `used` are extra
// clusters marked used besides the file. `moves` are the expected (vcn, lcn, count) requests in
// order. `after` is the file's runs at the end.
struct DefragCase {
    const char* what;
    std::vector<MemRun> runs;
    std::vector<std::pair<std::int64_t, std::int64_t>> used;  // besides the file
    std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t>> moves;  // vcn, lcn, count
    std::vector<MemRun> after;
};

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
        // Each case mounts a fresh volume, so marks and recorded moves never carry over between
        // cases.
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
    // The trace prints a failing status as an unsigned decimal, so the expected line is built from
    // the status cast to `uint32_t`.
    const std::uint32_t io = static_cast<std::uint32_t>(plat::STATUS_IO_DEVICE_ERROR);
    // The trace lines are compared word for word. The paths where a move fails end with no closing
    // line at all, while a resident file and "no region" still close normally, with results
    // `STATUS_END_OF_FILE` and 0.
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
             // The file needs 60 + 60 = 120 clusters. With the whole volume used and only 119
             // freed at 2000, there is no region, and the run ends with 0 and no move.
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
             v->SetDriveType(plat::DRIVE_REMOTE);
         },
         1,
         {open, "1     Cannot open FILE or volume for \"M:\\f.dat\"! Exit with:", "1 code 1", escape}},
    };
    for (const auto& c : cases) {
        auto v = MountMemory('M', 4096);
        c.setup(v);
        trace_.clear();
        EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{}), c.result) << c.what;
        EXPECT_EQ(trace_, c.trace) << c.what;
        // Every path, failing ones included, must close every handle it opened.
        EXPECT_EQ(dos::OpenHandleCount(), 0u) << c.what;
    }
}

TEST_F(EngineTest, SuccessfulMapWithoutRecordsEndsNormally) {
    // Answers every request. It fails the test on anything but the map request, and replies with a
    // zeroed 16-byte retrieval-pointers header, which means an extent count of 0.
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
    // The first block (500, 4) already sits at 0. The failed second move is still counted, which
    // makes 2 moves.
    EXPECT_EQ(volume_->Runs("f.dat"), (std::vector<MemRun>{{0, 4}, {600, 4}, {700, 4}}));
    EXPECT_EQ(volume_.faults->Moves().size(), 2u);
}

struct HookState {
    int calls = 0;
    int stopAt = 0;
    std::vector<std::int32_t> values;
};

// Records each value and asks to stop on call number `stopAt`. With `stopAt` 0 it never stops,
// because the count starts at 1.
bool CountingHook(void* object, std::int32_t value) {
    auto* state = static_cast<HookState*>(object);
    state->values.push_back(value);
    return ++state->calls == state->stopAt;
}

int unboundCalls = 0;
bool UnboundHook(void*, std::int32_t) {
    ++unboundCalls;
    return false;
}

TEST_F(EngineTest, StopHook) {
    // With `stopAt` 1 the hook stops the run before any move. With 3 it stops after two. Either
    // way the result is 0, and the trace holds the opening line plus one progress line per block
    // begun.
    for (int stopAt : {1, 3}) {
        auto v = MountMemory('M', 4096);
        v->AddFile("f.dat", {{500, 4}, {600, 4}, {700, 4}, {800, 4}});
        HookState state;
        state.stopAt = stopAt;
        trace_.clear();
        EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{&state, CountingHook}), 0);
        EXPECT_EQ(static_cast<int>(v.faults->Moves().size()), stopAt - 1);
        EXPECT_EQ(state.values, std::vector<std::int32_t>(static_cast<std::size_t>(stopAt), 0));
        EXPECT_EQ(trace_.size(), static_cast<std::size_t>(stopAt)) << "opening and progress only";
    }
    auto v = MountMemory('M', 4096);
    v->AddFile("f.dat", {{500, 4}, {600, 4}});
    // `unboundCalls` is global, and this is the only place that uses it. The hook is called once
    // per block, two in all.
    EXPECT_EQ(DefragmentFile("M:\\f.dat", TStopHook{nullptr, UnboundHook}), 0);
    EXPECT_EQ(unboundCalls, 2) << "a hook with a function part is called without an object";
    EXPECT_EQ(v.faults->Moves().size(), 2u);
}

TEST_F(EngineTest, MoveOntoUsedClustersChangesNothing) {
    volume_->AddFile("f.dat", {{500, 4}, {600, 4}});
    volume_->AddFile("g.dat", {{102, 1}});
    plat::HANDLE file, vol;
    ASSERT_EQ(OpenFileAndVolume("M:\\f.dat", file, vol), 0);
    // The arguments go count, vcn, lcn. Clusters 100 to 103 include 102, which g.dat uses, so the
    // move is refused whole: nothing moves and 100 stays free.
    EXPECT_EQ(MoveClusters(vol, file, 4, 0, 100), plat::STATUS_ALREADY_COMMITTED);
    EXPECT_EQ(volume_->Runs("f.dat"), (std::vector<MemRun>{{500, 4}, {600, 4}}));
    EXPECT_FALSE(volume_->IsUsed(100));
    EXPECT_EQ(MoveClusters(vol, file, 4, 4, 0), plat::STATUS_SUCCESS);
    EXPECT_EQ(volume_->Runs("f.dat"), (std::vector<MemRun>{{500, 4}, {0, 4}}));
    EXPECT_FALSE(volume_->IsUsed(600)) << "moved clusters are freed at their old place";
    EXPECT_TRUE(volume_->IsUsed(3));
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
}

}  // namespace
}  // namespace ombrix_test
