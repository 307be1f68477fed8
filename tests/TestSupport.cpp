// SPDX-License-Identifier: GPL-2.0-or-later
#include "TestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"

namespace ombrix_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer from pattern.data().
    std::string pattern = (fs::temp_directory_path() / "ombrix-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    // fs::canonical makes path_ absolute with any symlink in the temp location resolved.
    path_ = fs::canonical(made).string();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
    fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    // Binary mode writes "\r\n" and NUL bytes exactly as given. Parents are created first, so
    // nested relative paths work.
    std::ofstream out(file, std::ios::binary);
    out << content;
}

void TempDir::MakeDir(const std::string& relative) const { fs::create_directories(fs::path(path_) / relative); }

// Each test gets a fresh prefix with an empty dosdevices directory, which is where MapHostDrive
// adds its drive links.
void FrontEndTest::SetUp() {
    prefix_ = std::make_unique<TempDir>();
    prefix_->MakeDir("dosdevices");
    ::setenv("OMBRIX_PREFIX", prefix_->path().c_str(), 1);
    savedCwd_ = fs::current_path().string();
    // The drive table is cleared so mounts from an earlier test do not carry over.
    dos::ResetDrives();
    // The pid in the namespace keeps named objects, such as the run lock, apart from those of
    // other test processes.
    dos::SetObjectNamespace("ombrix-test-" + std::to_string(::getpid()) + "/");
    // Any exit of the program throws ProcessExit, which Capture turns into RunResult::exitCode
    // instead of ending the test binary.
    dos::SetExitHandler([](plat::UINT code) { throw ProcessExit{code}; });
}

// TearDown undoes SetUp and any runs: exits and capture are turned off, the working directory is
// restored, leftover handles are closed, and the drives are cleared.
void FrontEndTest::TearDown() {
    dos::SetExitHandler(nullptr);
    dos::CaptureOutput(nullptr);
    fs::current_path(savedCwd_);
    dos::CloseAllHandles();
    dos::ResetDrives();
    ::unsetenv("OMBRIX_PREFIX");
}

void FrontEndTest::MapHostDrive(char letter, const std::string& hostDir) {
    // The link name is the lower-case letter plus ':', so 'T' becomes "dosdevices/t:", pointing at
    // hostDir.
    std::string link(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
    fs::create_symlink(hostDir, fs::path(prefix_->path()) / "dosdevices" / (link + ":"));
    // The drive table is reset after the link exists, as in SetUp.
    dos::ResetDrives();
}

std::shared_ptr<dos::FaultyVolume> MountWithFaults(char letter, std::shared_ptr<dos::Volume> volume) {
    // The wrapper, not the raw volume, is mounted, so every access from the program passes through
    // its fault rules.
    auto faulty = std::make_shared<dos::FaultyVolume>(std::move(volume));
    dos::MountVolume(letter, faulty);
    return faulty;
}

MemoryDrive FrontEndTest::MountMemory(char letter, std::int64_t clusters) {
    auto volume = std::make_shared<dos::MemoryVolume>(clusters);
    // The raw MemoryVolume is kept for filling and the mounted wrapper for faults. Both share one
    // volume of 4096 clusters by default.
    return MemoryDrive{volume, MountWithFaults(letter, volume)};
}

RunResult FrontEndTest::RunMain(const std::vector<std::string>& args) {
    // argv[0] is always "ombrix", followed by the test's arguments. argv points into storage's
    // strings.
    std::vector<std::string> storage{"ombrix"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    plat::InitProcess(static_cast<int>(argv.size()), argv.data());
    auto result = Capture([] { ombrix::Main(); });
    // A run leaves only its lock handle open; nothing else may be left behind.
    EXPECT_LE(dos::OpenHandleCount(), 1u) << "a run left handles open";
    // Closing everything, including the run's lock handle, lets the next run in the same test
    // start without finding a lock.
    dos::CloseAllHandles();
    return result;
}

std::string Usage(const std::string& exe) {
    // The program name appears in the first line and in each of the three examples.
    return "Usage: " + exe + " [-r] [a] [-l filelist] file1 file2 ...\r\n"
           "\r\n"
           "Parameters:\r\n"
           "       -a            analyze and print fragmentation info\r\n"
           "       -l filelist   defragment files from the filelist\r\n"
           "       -r            recurse subdirectories\r\n"
           "\r\n"
           "Examples:\r\n"
           "       " + exe + " -r \"c:\\program files\\*.exe\" \"c:\\program files\\*.dll\"\r\n"
           "       " + exe + " -a abc.dat def.dat\r\n"
           "       " + exe + " -l list.txt\r\n"
           "\r\n";
}

std::string Banner() {
    // The banner is four lines ending in CR LF, the last one empty.
    return "Ombrix v1.4.0.620 - FREE command line defragmenter\r\n"
           "Copyright (c) 2026 The Ombrix developers\r\n"
           "Visit our site - https://ombrix.example\r\n"
           "\r\n";
}

}  // namespace ombrix_test
