// SPDX-License-Identifier: GPL-2.0-or-later
// Both modes end to end on an in-memory drive: the table and its markers, the report blocks,
// fatal open errors after the lines already written, and no memory kept per file.
#include <malloc.h>

#include "TestSupport.h"
#include "cmd/ombrix_cmd.h"

namespace ombrix_test {
namespace {

// Written once before the first analysis line; the defragmentation blocks have no heading of their
// own.
const std::string kHead = "Fragments File name\r\n--------- -------------\r\n";
// Follows the last analysis line only when the run completes; a fatal open error ends the output
// before it.
const std::string kLegend =
    "\r\n* - files that could be defragmented\r\n"
    "0 - small files contained entirely within the file's master file table (MFT)\r\n";

class ReportTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        // A 4096-cluster drive, so every run below (the highest ends at 1302) lies inside it.
        volume_ = MountMemory('M', 4096);
        // Data held in the record itself has no runs and is counted as 0 fragments.
        volume_->AddResidentFile("a_resident.txt", "hi");
        volume_->AddFile("b_contiguous.dat", {{1000, 10}});
        // Runs of 10, 5 and 20 clusters, 35 in all, none adjacent: three fragments, marked with an
        // asterisk.
        volume_->AddFile("c_three.dat", {{800, 10}, {300, 5}, {900, 20}});
        // Runs starting at -1 are not counted: 100+10 reaches 110 where the next real run starts,
        // so the file counts as one fragment.
        volume_->AddFile("d_compressed.dat", {{100, 10}, {-1, 6}, {110, 8}, {-1, 8}});
        // A UTF-8 name passes through unchanged; two 2-cluster runs, 4 clusters, counted as 2
        // fragments.
        volume_->AddFile("e_caf\xc3\xa9.dat", {{1200, 2}, {1300, 2}});
    }
    MemoryDrive volume_;
};

TEST_F(ReportTest, AnalysisTable) {
    auto run = RunMain({"-a", "M:\\*.*"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Banner() + kHead +
                              "0\t  M:\\a_resident.txt\r\n"
                              "1\t  M:\\b_contiguous.dat\r\n"
                              "3\t* M:\\c_three.dat\r\n"
                              "1\t  M:\\d_compressed.dat\r\n"
                              "2\t* M:\\e_caf\xc3\xa9.dat\r\n" +
                              kLegend);
    // The fault layer records every move the drive received; analysis must leave that record
    // empty.
    EXPECT_TRUE(volume_.faults->Moves().empty()) << "analysis moves nothing";
}

TEST_F(ReportTest, DefragmentationBlocks) {
    // A region that takes the three-fragment file (35 clusters) lies at 0; the two-fragment file
    // then goes to 35.
    auto run = RunMain({"M:\\*"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Banner() +
                              "Defragmenting file: M:\\a_resident.txt\r\nFile is already defragmented\r\n\r\n"
                              "Defragmenting file: M:\\b_contiguous.dat\r\nFile is already defragmented\r\n\r\n"
                              "Defragmenting file: M:\\c_three.dat\r\n"
                              "  Fragments before: 3\r\n"
                              "   Fragments after: 1\r\n\r\n"
                              "Defragmenting file: M:\\d_compressed.dat\r\nFile is already defragmented\r\n\r\n"
                              "Defragmenting file: M:\\e_caf\xc3\xa9.dat\r\n"
                              "  Fragments before: 2\r\n"
                              "   Fragments after: 1\r\n\r\n");
    // 35 clusters from cluster 0, then the 4 clusters of the next file start at 0+35.
    EXPECT_EQ(volume_->Runs("c_three.dat"), (std::vector<dos::MemoryVolume::Run>{{0, 35}}));
    EXPECT_EQ(volume_->Runs("e_caf\xc3\xa9.dat"), (std::vector<dos::MemoryVolume::Run>{{35, 4}}));
}

TEST_F(ReportTest, NoRegionLargeEnoughKeepsTheCount) {
    // With all 4096 clusters taken there is no room for 35, so the report shows 3 after and
    // nothing is moved.
    volume_->MarkUsed(0, 4096);
    auto run = RunMain({"M:\\c_three.dat"});
    EXPECT_EQ(run.output, Banner() +
                              "Defragmenting file: M:\\c_three.dat\r\n"
                              "  Fragments before: 3\r\n"
                              "   Fragments after: 3\r\n\r\n");
    EXPECT_TRUE(volume_.faults->Moves().empty());
}

TEST_F(ReportTest, FatalOpenErrorsAfterTheLinesWritten) {
    // a_resident.txt does not match *.dat, so b_contiguous.dat is the only line before the failure
    // and no legend follows.
    volume_.faults->RefuseFileOpen("c_three.dat", plat::ERROR_SHARING_VIOLATION);
    auto analysis = RunMain({"-a", "M:\\*.dat"});
    EXPECT_EQ(analysis.exitCode, 1);
    EXPECT_EQ(analysis.output, Banner() + kHead + "1\t  M:\\b_contiguous.dat\r\n" +
                                   "Fatal error: Cannot open file M:\\c_three.dat or volume.\r\n");
    // The first mask fails, so b_contiguous.dat is never reached although it opens fine.
    auto defrag = RunMain({"M:\\c_three.dat", "M:\\b_contiguous.dat"});
    EXPECT_EQ(defrag.exitCode, 1);
    EXPECT_EQ(defrag.output, Banner() + "Defragmenting file: M:\\c_three.dat\r\n" +
                                 "Fatal error: Cannot open file M:\\c_three.dat or volume.\r\n");
}

TEST_F(ReportTest, NetworkAndRefusedVolumeEndTheRunAtTheFirstFile) {
    // A remote drive of 64 clusters; each case stops at its first matched file with exit code 1.
    auto net = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_REMOTE);
    net->AddFile("f.dat", {{1, 1}});
    dos::MountVolume('N', net);
    // Refusing the device open makes both M cases fail even though their files open.
    volume_.faults->RefuseDeviceOpen(plat::ERROR_ACCESS_DENIED);
    struct Case {
        std::vector<std::string> args;
        std::string after;
    };
    const Case cases[] = {
        {{"-a", "N:\\*.dat"}, kHead + "Fatal error: Cannot open file N:\\f.dat or volume.\r\n"},
        {{"-a", "M:\\b*"}, kHead + "Fatal error: Cannot open file M:\\b_contiguous.dat or volume.\r\n"},
        {{"M:\\e*"}, "Defragmenting file: M:\\e_caf\xc3\xa9.dat\r\n"
                     "Fatal error: Cannot open file M:\\e_caf\xc3\xa9.dat or volume.\r\n"},
    };
    for (const auto& c : cases) {
        auto run = RunMain(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, Banner() + c.after);
    }
}

TEST_F(ReportTest, CountingManyFilesKeepsNothing) {
    // File i takes clusters i*50 to i*50+22, so the last (1999) ends at 99973, inside 200000.
    auto many = MountMemory('B', 200000);
    for (int i = 0; i < 2000; ++i) {
        // Appended, not "f" + std::to_string(i): see FullPath in DosLayerTest.cpp (GCC bug 105651).
        many->AddFile(std::string("f").append(std::to_string(i)), {{i * 50, 3}, {i * 50 + 10, 3}, {i * 50 + 20, 3}});
    }
    auto countAll = [&] {
        std::string sink;
        dos::CaptureOutput(&sink);
        // Output is captured into a local string so only the counting itself reaches the heap
        // figures.
        ombrix::ProcessMask("B:\\*", false, ombrix::AnalyzeFile);
        dos::CaptureOutput(nullptr);
        return sink.size();
    };
    countAll();  // warm up: the first pass may grow allocator caches
    // uordblks is the heap bytes in use; three passes over 2000 files may add less than 64 KiB.
    std::size_t before = mallinfo2().uordblks;
    for (int pass = 0; pass < 3; ++pass) EXPECT_GT(countAll(), 0u);
    std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 64 * 1024) << "memory grew with the number of files counted";
    // Every search and file the passes opened has been closed again.
    EXPECT_EQ(dos::OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace ombrix_test
