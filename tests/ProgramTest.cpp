// SPDX-License-Identifier: GPL-2.0-or-later
// The real program as a user runs it: exact bytes on standard output, exit codes, and the
// single-instance lock between processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "TestSupport.h"

namespace ombrix_test {
namespace {

struct Program {
    std::string output;
    int exitCode;
};

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs the program through the shell with arguments as given (already quoted as needed).
Program RunProgram(const std::string& args, const std::string& env = "") {
    std::string command = env + " " + Quote(OMBRIX_BINARY) + " " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    Program result{"", -1};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

const std::string kFrame =
    "Fragments File name\r\n--------- -------------\r\n"
    "\r\n* - files that could be defragmented\r\n"
    "0 - small files contained entirely within the file's master file table (MFT)\r\n";

TEST(ProgramTest, ExactOutputAndExitCodes) {
    TempDir prefix;
    std::string env = "OMBRIX_PREFIX=" + Quote(prefix.path());
    struct Case {
        std::string args;
        std::string after;
        int exitCode;
    };
    const Case cases[] = {
        {"", Usage("ombrix"), 0},
        {"''", Usage("ombrix"), 0},      // an empty argument is dropped
        {"-r '-?' x.dat", Usage("ombrix"), 0},
        {"-a", kFrame, 0},
        {"-r -x", "", 0},
        {"-l", "Fatal error: List index out of bounds (0)\r\n", 1},
        {"-l /nonexistent/list.txt",
         "Fatal error: Cannot open file \"Z:\\nonexistent\\list.txt\". The system cannot find the path "
         "specified\r\n",
         1},
    };
    for (const auto& c : cases) {
        auto run = RunProgram(c.args, env);
        EXPECT_EQ(run.output, Banner() + c.after) << c.args;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args;
    }
}

// Starts the program holding the lock: it reads its list file from a FIFO that the test keeps
// open without writing, so the program waits inside its run.
struct HeldInstance {
    pid_t pid = -1;
    int writer = -1;
    std::string fifo;
};

HeldInstance StartHolder(const TempDir& dir) {
    HeldInstance held;
    held.fifo = dir.path() + "/list.fifo";
    ::mkfifo(held.fifo.c_str(), 0600);
    // Opened for writing here and never written: the program's read waits for it.
    held.writer = ::open(held.fifo.c_str(), O_RDWR);
    held.pid = ::fork();
    if (held.pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execl(OMBRIX_BINARY, "ombrix", "-l", held.fifo.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return held;
}

bool WaitForLock() {
    for (int i = 0; i < 200; ++i) {
        if (RunProgram("-a").output.find("already running") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ProgramTest, SecondInstanceIsRefusedUntilTheFirstEndsEvenByKill) {
    TempDir dir;
    HeldInstance held = StartHolder(dir);
    ASSERT_GT(held.pid, 0);
    ASSERT_TRUE(WaitForLock()) << "the first instance never took the lock";
    auto second = RunProgram("-a");
    EXPECT_EQ(second.output, Banner() + "Fatal error: Ombrix is already running\r\n");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(RunProgram("").exitCode, 0) << "the usage screen does not touch the lock";

    ::kill(held.pid, SIGKILL);
    int status = 0;
    ::waitpid(held.pid, &status, 0);
    ::close(held.writer);
    auto after = RunProgram("-a");
    EXPECT_EQ(after.output, Banner() + kFrame) << "the lock goes with the process";
    EXPECT_EQ(after.exitCode, 0);
}

}  // namespace
}  // namespace ombrix_test
