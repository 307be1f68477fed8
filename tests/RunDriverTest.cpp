// SPDX-License-Identifier: GPL-2.0-or-later
// The run driver: banner, usage screen, options, the analysis frame, the list file and its errors.
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "cmd/ombrix_cmd.h"

namespace ombrix_test {
namespace {

using ombrix::HasOption;
using ombrix::SplitListLines;
using ombrix::SplitParams;
using Lines = std::vector<std::string>;

// kFrameHead is the heading the analysis frame prints before its per-file lines, and kFrameTail is
// the legend after them; a frame with no files is kFrameHead + kFrameTail.
const std::string kFrameHead = "Fragments File name\r\n--------- -------------\r\n";
const std::string kFrameTail =
    "\r\n* - files that could be defragmented\r\n"
    "0 - small files contained entirely within the file's master file table (MFT)\r\n";

// Returns the running test executable's base name, taken from the /proc/self/exe link by cutting
// at the last '/'. The usage screen names the program this way, so the expected text must use the
// same name.
std::string TestExeName() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[n] = '\0';
    std::string s = path;
    return s.substr(s.rfind('/') + 1);
}

class RunDriverTest : public FrontEndTest {};

TEST_F(RunDriverTest, UsageScreenForNoArgumentsAndForQuestionMarkWhateverElseIsGiven) {
    // The four argument sets are: none, -? alone, -? among other options and an operand, and -?
    // after another option. Each must print only the banner and the usage screen, and exit with 0.
    for (const Lines& args : {Lines{}, Lines{"-?"}, Lines{"-a", "x.dat", "-?", "-l"}, Lines{"-R", "-?"}}) {
        auto run = RunMain(args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, Banner() + Usage(TestExeName()));
    }
}

TEST_F(RunDriverTest, OptionsWithoutMasks) {
    struct Case {
        Lines args;
        std::string after;
    };
    // -r alone prints only the banner. -a prints an empty frame, and so does "-A -R", because
    // option letters match regardless of case. "-x -ar" are both unknown, so only the banner
    // appears.
    for (const Case& c : {Case{{"-r"}, ""}, Case{{"-a"}, kFrameHead + kFrameTail},
                          Case{{"-A", "-R"}, kFrameHead + kFrameTail}, Case{{"-x", "-ar"}, ""}}) {
        auto run = RunMain(c.args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, Banner() + c.after);
    }
}

TEST_F(RunDriverTest, SplitParamsAndOptionLookup) {
    Lines options, files;
    // SplitParams sends arguments beginning with '-' to options and the rest to files, each list
    // keeping argument order.
    SplitParams({"-a", "x.dat", "-L", "c:\\y", "-ar"}, options, files);
    EXPECT_EQ(options, (Lines{"-a", "-L", "-ar"}));
    EXPECT_EQ(files, (Lines{"x.dat", "c:\\y"}));
    // The match ignores case: "-L" in options satisfies "-l", and "-a" satisfies "-A".
    EXPECT_TRUE(HasOption(options, "-l"));
    EXPECT_TRUE(HasOption(options, "-A"));
    EXPECT_FALSE(HasOption(options, "-r"));  // "-ar" joins two letters: an unknown option
}

TEST_F(RunDriverTest, ListFileLineEnds) {
    struct Case {
        std::string content;
        Lines masks;
    };
    // CR LF, a lone CR and a lone LF each end a line. A final line end adds no empty line, and
    // spaces and tabs inside a line are kept. A NUL in content of explicit length ends reading:
    // "x\0y" yields {"x"} and "\0abc" yields nothing. Empty content yields no masks, while a lone
    // CR LF yields one empty mask.
    const Case cases[] = {
        {"a\r\nb\r\nc", {"a", "b", "c"}},
        {"a\rb\rc\r", {"a", "b", "c"}},
        {"a\nb\nc\n", {"a", "b", "c"}},
        {"a\n\rb", {"a", "", "b"}},  // LF CR is two line ends
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"one line", {"one line"}},
        {" spaced \t\r\n", {" spaced \t"}},
        {"a\nb\0c\nd", {"a", "b"}},
        {std::string("x\0y", 3), {"x"}},
        {"", {}},
        {"\r\n", {""}},
        {std::string("\0abc", 4), {}},
    };
    // Streaming c.content names the failing input in the assertion message.
    for (const auto& c : cases) EXPECT_EQ(SplitListLines(c.content), c.masks) << c.content;
}

// The list yields b, "", a, b. The output keeps that order and the duplicate, and the empty mask
// adds no line. The operand ignored.dat is not analysed once -l supplies the list.
TEST_F(RunDriverTest, ListFileMasksAreExpandedInOrder) {
    auto volume = MountMemory('M');
    volume->AddFile("a.dat", {{10, 4}});
    volume->AddFile("b.dat", {{20, 2}, {30, 2}});
    volume->AddResidentFile("list.txt", "M:\\b.dat\r\n\r\nM:\\a.dat\rM:\\b.dat");
    auto run = RunMain({"-a", "-l", "M:\\list.txt", "ignored.dat"});
    EXPECT_EQ(run.exitCode, 0);
    // b.dat's two separate runs count as 2 fragments and get the '*' mark. a.dat's single run
    // counts 1 and gets a space.
    EXPECT_EQ(run.output, Banner() + kFrameHead + "2\t* M:\\b.dat\r\n1\t  M:\\a.dat\r\n2\t* M:\\b.dat\r\n" + kFrameTail);
}

// The first file operand serves as the list even though it comes before -l. M:\list.txt is not on
// the volume, so only reading abc.dat gives the x.dat line.
TEST_F(RunDriverTest, OperandBeforeListOptionIsTheListFile) {
    auto volume = MountMemory('M');
    volume->AddResidentFile("abc.dat", "M:\\x.dat");
    volume->AddFile("x.dat", {{1, 1}});
    auto run = RunMain({"-a", "M:\\abc.dat", "-l", "M:\\list.txt"});
    EXPECT_EQ(run.output, Banner() + kFrameHead + "1\t  M:\\x.dat\r\n" + kFrameTail);
}

// Neither an empty list nor one of arbitrary bytes produces a file line or an error: the frame is
// printed empty and the exit code is 0.
TEST_F(RunDriverTest, EmptyAndBinaryListFiles) {
    auto volume = MountMemory('M');
    volume->AddResidentFile("empty.txt", "");
    std::string binary;
    for (int i = 1; i < 256; ++i) binary.push_back(static_cast<char>(i * 7 + 3));
    binary += std::string("\0\xff", 2);
    volume->AddResidentFile("binary.txt", binary);
    for (const char* list : {"M:\\empty.txt", "M:\\binary.txt"}) {
        auto run = RunMain({"-a", "-l", list});
        EXPECT_EQ(run.exitCode, 0) << list;
        EXPECT_EQ(run.output, Banner() + kFrameHead + kFrameTail) << list;
    }
}

// Every failure prints the banner, then "Fatal error: " with the message and CR LF, and exits with
// 1. Missing files and paths use the system error texts. The "..\" is resolved before the path is
// reported. The directory itself is refused, and an unmapped drive letter reports a missing path.
TEST_F(RunDriverTest, ListFileErrors) {
    TempDir dir;
    dir.Write("held.txt", "x\r\n");
    // T: now resolves to the temporary host directory through a link in this test's prefix.
    MapHostDrive('T', dir.path());
    struct Case {
        Lines args;
        std::string fatal;
    };
    const Case cases[] = {
        {{"-l"}, "List index out of bounds (0)"},
        {{"-l", "-a", "-r"}, "List index out of bounds (0)"},
        {{"-l", "T:\\missing.txt"},
         "Cannot open file \"T:\\missing.txt\". The system cannot find the file specified"},
        {{"-l", "T:\\nodir\\list.txt"},
         "Cannot open file \"T:\\nodir\\list.txt\". The system cannot find the path specified"},
        {{"-l", "T:\\sub\\..\\missing.txt"},
         "Cannot open file \"T:\\missing.txt\". The system cannot find the file specified"},
        {{"-l", "T:\\"}, "Cannot open file \"T:\\\". Access is denied"},
        {{"-l", "Q:\\list.txt"}, "Cannot open file \"Q:\\list.txt\". The system cannot find the path specified"},
    };
    for (const auto& c : cases) {
        auto run = RunMain(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, Banner() + "Fatal error: " + c.fatal + "\r\n");
    }
}

TEST_F(RunDriverTest, ListFileHeldOpenForWritingCannotBeOpened) {
    TempDir dir;
    dir.Write("list.txt", "x\r\n");
    MapHostDrive('T', dir.path());
    int writer = ::open((dir.path() + "/list.txt").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // While the host descriptor is open for writing, the run's open fails with the
    // sharing-violation text.
    auto held = RunMain({"-l", "T:\\list.txt"});
    ::close(writer);
    EXPECT_EQ(held.exitCode, 1);
    EXPECT_EQ(held.output, Banner() +
                               "Fatal error: Cannot open file \"T:\\list.txt\". The process cannot access the file "
                               "because it is being used by another process\r\n");
    // Once the descriptor is closed, the same run opens the list and exits with 0.
    auto free = RunMain({"-l", "T:\\list.txt"});
    EXPECT_EQ(free.exitCode, 0);
}

TEST_F(RunDriverTest, SecondRunInTheSameNamespaceIsRefusedWhileTheLockExists) {
    // This owned named mutex plays another running instance. SetUp made the object namespace
    // private to this process, so the name is new here.
    plat::HANDLE other = plat::CreateMutexA(nullptr, plat::TRUE, "ombrix_file_defragmenter");
    ASSERT_EQ(plat::GetLastError(), 0u);
    // Capture is called directly, with argv "ombrix -a" built here.
    auto run = Capture([] {
        plat::InitProcess(2, std::vector<char*>{const_cast<char*>("ombrix"), const_cast<char*>("-a")}.data());
        ombrix::Main();
    });
    EXPECT_EQ(run.exitCode, 1);
    // Main finds the lock name already present and stops with exit code 1 before any analysis
    // output.
    EXPECT_EQ(run.output, Banner() + "Fatal error: Ombrix is already running\r\n");
    plat::CloseHandle(other);
    // Creating the name again reports no error only if no handle to it is left, which shows the
    // refused run did not keep one.
    plat::HANDLE again = plat::CreateMutexA(nullptr, plat::TRUE, "ombrix_file_defragmenter");
    EXPECT_EQ(plat::GetLastError(), 0u) << "the name goes with its last handle";
    plat::CloseHandle(again);
}

TEST_F(RunDriverTest, SystemErrorTextIsTrimmed) {
    // The texts for codes 2 and 32 come back without a trailing line end.
    EXPECT_EQ(ombrix::SystemErrorText(2), "The system cannot find the file specified");
    EXPECT_EQ(ombrix::SystemErrorText(32),
              "The process cannot access the file because it is being used by another process");
    // A code with no system message gives an empty string.
    EXPECT_EQ(ombrix::SystemErrorText(0xDEADBEEF), "");
}

}  // namespace
}  // namespace ombrix_test
