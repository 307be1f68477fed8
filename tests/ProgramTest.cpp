// SPDX-License-Identifier: GPL-2.0-or-later
// The real program as a user runs it: exact bytes on standard output, exit codes, and the
// single-instance lock between processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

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

// A run of the program in the background, its standard output going to a file. No core file is
// left by a run that a signal ends, and no run outlives its test.
struct Background {
    pid_t pid = -1;
    std::string output;  // path of the file that receives standard output
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The wait status once it has ended; the run is then no longer this object's.
    int Reap(int status) {
        pid = -1;
        return status;
    }
};

void StartProgram(Background& run, const std::vector<std::string>& args, const std::string& output,
                  const std::string& prefix = "") {
    run.output = output;
    run.pid = ::fork();
    if (run.pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (!prefix.empty()) ::setenv("OMBRIX_PREFIX", prefix.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("ombrix")};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(OMBRIX_BINARY, argv.data());
        ::_exit(127);
    }
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The wait status of a run that ends within the time given; -1 (and the run killed) otherwise.
int WaitForEnd(Background& run, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(run.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return run.Reap(status);
}

// Whether the run comes to wait for input (in ppoll) within five seconds; false once it has ended.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

bool WaitsForInput(const Background& run) {
    const pid_t pid = run.pid;
    for (int i = 0; i < 500; ++i) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (syscall >> number && number == SYS_ppoll) return true;
        if (::kill(pid, 0) != 0 || ProcessState(pid) == 'Z') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts the program holding the lock: it reads its list file from a FIFO that the test keeps
// open without writing, so the program waits inside its run.
struct HeldInstance {
    Background run;
    int writer = -1;
    std::string fifo;
    ~HeldInstance() {
        if (writer >= 0) ::close(writer);
    }
};

void StartHolder(HeldInstance& held, const TempDir& dir) {
    held.fifo = dir.path() + "/list.fifo";
    ::mkfifo(held.fifo.c_str(), 0600);
    // Opened for writing here and never written: the program's read waits for it.
    held.writer = ::open(held.fifo.c_str(), O_RDWR | O_CLOEXEC);
    StartProgram(held.run, {"-l", held.fifo}, dir.path() + "/holder.out");
}

TEST(ProgramTest, SecondInstanceIsRefusedUntilTheFirstEndsEvenByKill) {
    TempDir dir;
    HeldInstance held;
    StartHolder(held, dir);
    ASSERT_GT(held.run.pid, 0);
    // Waited for without starting instances meanwhile: one of them could take the lock first.
    ASSERT_TRUE(WaitsForInput(held.run)) << "the first instance never came to wait for its list file";
    auto second = RunProgram("-a");
    EXPECT_EQ(second.output, Banner() + "Fatal error: Ombrix is already running\r\n");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(RunProgram("").exitCode, 0) << "the usage screen does not touch the lock";

    ::kill(held.run.pid, SIGKILL);
    WaitForEnd(held.run, std::chrono::seconds(10));
    auto after = RunProgram("-a");
    EXPECT_EQ(after.output, Banner() + kFrame) << "the lock goes with the process";
    EXPECT_EQ(after.exitCode, 0);
}

TEST(ProgramTest, EachEndingSignalEndsTheRunAsThatSignalAfterFlushingOutput) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        TempDir dir;
        HeldInstance held;
        StartHolder(held, dir);
        ASSERT_GT(held.run.pid, 0);
        ASSERT_TRUE(WaitsForInput(held.run)) << "the run never waited for its list file";
        ::kill(held.run.pid, signal);
        int status = WaitForEnd(held.run, std::chrono::seconds(10));
        ASSERT_NE(status, -1) << "signal " << signal << " did not end the run";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal << ", status " << status;
        EXPECT_EQ(ReadAll(held.run.output), Banner()) << "signal " << signal << ": output written before is kept";
    }
}

TEST(ProgramTest, ListFileFromAFifoIsReadToItsEnd) {
    TempDir dir;
    dir.Write("data/a.dat", "a");
    dir.Write("data/b.dat", "b");
    TempDir prefix;
    std::string fifo = dir.path() + "/masks.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Background run;
    StartProgram(run, {"-a", "-l", fifo}, dir.path() + "/run.out", prefix.path());
    // The writer comes only after the program has opened the FIFO and found nobody there.
    ASSERT_TRUE(WaitsForInput(run)) << "the program did not wait for the FIFO's writer";
    std::string data = "Z:" + dir.path() + "/data";
    std::replace(data.begin(), data.end(), '/', '\\');
    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Two writes, the second only once the program has read the first and waits again: the
    // masks need not arrive at once, and a mask may be cut between two reads.
    std::string first = data + "\\a.dat\r\n" + data.substr(0, 3);
    std::string rest = data.substr(3) + "\\b.dat\r\n";
    EXPECT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    int unread = 1;
    for (int i = 0; i < 1000 && unread > 0; ++i) {
        ASSERT_EQ(::ioctl(writer, FIONREAD, &unread), 0);
        if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(unread, 0) << "the program did not read the first write";
    ASSERT_TRUE(WaitsForInput(run)) << "the program did not wait for the rest";
    EXPECT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(writer);
    int status = WaitForEnd(run, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string output = ReadAll(run.output);
    for (const char* name : {"a.dat", "b.dat"}) {
        EXPECT_NE(output.find("\t  " + data + "\\" + name + "\r\n"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace ombrix_test
