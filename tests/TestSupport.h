// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the tests: a fixture that runs the front end in-process with captured output,
// temporary host directories mapped as drives, and a way to run the real program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "tests/doubles/FaultyVolume.h"
#include "tests/doubles/MemoryVolume.h"

namespace ombrix_test {

// What ExitProcess throws in tests instead of ending the process.
struct ProcessExit {
    unsigned code;
};

struct RunResult {
    std::string output;
    int exitCode = 0;
};

// A temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file (parents created) below the directory.
    void Write(const std::string& relative, const std::string& content) const;
    void MakeDir(const std::string& relative) const;

private:
    std::string path_;
};

// An in-memory volume mounted behind a FaultyVolume: a test fills the volume through -> and
// injects faults and reads what was asked through faults.
struct MemoryDrive {
    std::shared_ptr<dos::MemoryVolume> volume;
    std::shared_ptr<dos::FaultyVolume> faults;
    dos::MemoryVolume* operator->() const { return volume.get(); }
    dos::MemoryVolume& operator*() const { return *volume; }
};

// Mounts volume at a drive letter behind a FaultyVolume, which it returns.
std::shared_ptr<dos::FaultyVolume> MountWithFaults(char letter, std::shared_ptr<dos::Volume> volume);

// Runs the front end in-process: a private drive prefix, captured output, exits as exceptions.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Maps a drive letter to a host directory in this test's drive table.
    void MapHostDrive(char letter, const std::string& hostDir);
    MemoryDrive MountMemory(char letter, std::int64_t clusters = 4096);
    // Runs Main with these arguments.
    RunResult RunMain(const std::vector<std::string>& args);
    // Runs any front-end code that may end the process.
    template <typename F>
    RunResult Capture(F body);

    std::unique_ptr<TempDir> prefix_;
    std::string savedCwd_;
};

// The banner the program writes first.
std::string Banner();
// The usage screen as a program named exe prints it.
std::string Usage(const std::string& exe);

template <typename F>
RunResult FrontEndTest::Capture(F body) {
    RunResult result;
    dos::CaptureOutput(&result.output);
    try {
        body();
        result.exitCode = 0;
    } catch (const ProcessExit& exit) {
        result.exitCode = static_cast<int>(exit.code);
    }
    dos::CaptureOutput(nullptr);
    return result;
}

}  // namespace ombrix_test
