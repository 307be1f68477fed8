// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS layer on Linux: full-path expansion, wildcards, drives and their types, searches and
// file opens on host drives.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "TestSupport.h"
#include "platform/Platform.h"

namespace ombrix_test {
namespace {

class DosLayerTest : public FrontEndTest {};

// Returns `<n>` when the call fails (n is 0) or when the name would not fit, in which case n is
// the size needed. Otherwise it returns the expanded path.
std::string FullPath(const std::string& name) {
    char buffer[plat::MAX_PATH];
    plat::DWORD n = plat::GetFullPathNameA(name.c_str(), sizeof buffer, buffer, nullptr);
    // Appended rather than "<" + std::string: GCC 12 at -O3 warns falsely (-Wrestrict, its bug
    // 105651) about the front insert that operator+(const char*, std::string&&) makes.
    return n == 0 || n >= sizeof buffer ? std::string("<").append(std::to_string(n)).append(">")
                                        : std::string(buffer, n);
}

TEST_F(DosLayerTest, FullPathExpansion) {
    TempDir dir;
    dir.MakeDir("work/sub");
    // T: is mapped to the temp directory and the host's working directory is set to its `work`, so
    // relative names expand to `T:\work`.
    MapHostDrive('T', dir.path());
    std::filesystem::current_path(dir.path() + "/work");
    struct Case {
        std::string in, out;
    };
    // These cases cover: `..` never climbs above a drive root or a `\\server\share` root; `/`
    // becomes `\`; `.a` and `..b` are plain names; a trailing separator is kept. `T:a.dat` uses
    // T's current directory, while `c:a.dat`, on a drive other than the current one, resolves
    // against c's root.
    const Case cases[] = {
        {"c:\\data\\a.dat", "c:\\data\\a.dat"},
        {"C:\\data\\\\a.dat", "C:\\data\\a.dat"},
        {"c:\\data\\.\\x\\..\\a.dat", "c:\\data\\a.dat"},
        {"c:\\..\\..\\a.dat", "c:\\a.dat"},
        {"c:/data/a.dat", "c:\\data\\a.dat"},
        {"c:\\data/a.dat", "c:\\data\\a.dat"},
        {"c:\\data\\..", "c:\\"},
        {"c:\\data\\.", "c:\\data"},
        {"c:\\data\\.a\\..b", "c:\\data\\.a\\..b"},
        {"c:\\data\\", "c:\\data\\"},
        {"c:\\", "c:\\"},
        {"c:\\\\*.dat", "c:\\*.dat"},
        {"a.dat", "T:\\work\\a.dat"},
        {"sub\\..\\..\\a.dat", "T:\\a.dat"},
        {"\\a.dat", "T:\\a.dat"},
        {"T:a.dat", "T:\\work\\a.dat"},
        {"c:a.dat", "c:\\a.dat"},
        {"\\\\server\\share\\x\\..\\a.dat", "\\\\server\\share\\a.dat"},
        {"\\\\server\\share\\..\\..\\a.dat", "\\\\server\\share\\a.dat"},
        {"", "<0>"},
    };
    for (const auto& c : cases) EXPECT_EQ(FullPath(c.in), c.out) << c.in;
    // A name that does not fit gets the size it needs, and the buffer is left alone.
    std::string longName = "c:\\" + std::string(300, 'x');
    char small[plat::MAX_PATH] = "untouched";
    // 304 is 3 for `c:\`, plus 300 name characters, plus the terminating NUL.
    EXPECT_EQ(plat::GetFullPathNameA(longName.c_str(), sizeof small, small, nullptr), 304u);
    EXPECT_STREQ(small, "untouched");

    char cwd[plat::MAX_PATH];
    // 7 is the length of `T:\work` without the NUL.
    EXPECT_EQ(plat::GetCurrentDirectoryA(sizeof cwd, cwd), 7u);
    EXPECT_STREQ(cwd, "T:\\work");
    // Outside every drive (Z: no longer the host's root): the host's path below the name Wine gives
    // it, one separator between parts.
    MapHostDrive('Z', dir.path());
    std::filesystem::current_path("/proc/sys");
    // 17 is 4 for the `\\?\` prefix, plus `unix`, `\proc` and `\sys`.
    EXPECT_EQ(plat::GetCurrentDirectoryA(sizeof cwd, cwd), 17u);
    EXPECT_STREQ(cwd, "\\\\?\\unix\\proc\\sys");
    // Moves back into the temp directory, so the process is not left in /proc/sys for later tests.
    std::filesystem::current_path(dir.path());
}

TEST_F(DosLayerTest, WildcardTable) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", "anything", true},         {"*.*", "noext", true},         {"*.*", ".hidden", true},
        {"*.dat", "a.dat", true},        {"*.dat", "a.DAT", true},       {"*.dat", "a.data", false},
        {"a?.txt", "a1.txt", true},      {"a?.txt", "a.txt", false},     {"a?.txt", "a12.txt", false},
        {"*a*b*", "xxaxxbxx", true},     {"*a*b", "xxaxxbxxb", true},    {"*a*b", "xxaxxbx", false},
        {"exact", "EXACT", true},        {"exact", "exactly", false},    {"", "x", false},
        {"noext.", "noext", true},       {"noext.", "noext.txt", false}, {"caf\xc3\xa9", "caf\xc3\xa9", true},
    };
    // The third argument `true` ignores case, as the final check with `false` shows. `*.*` also
    // matches names with no dot, `noext.` matches only a name with no extension, and non-ASCII
    // bytes match themselves.
    for (const auto& c : cases) EXPECT_EQ(dos::WildcardMatch(c.pattern, c.name, true), c.match) << c.pattern << " " << c.name;
    EXPECT_FALSE(dos::WildcardMatch("*.dat", "a.DAT", false));
}

TEST_F(DosLayerTest, DriveTypes) {
    TempDir dir;
    MapHostDrive('T', dir.path());
    dos::MountVolume('R', std::make_shared<dos::MemoryVolume>(8, plat::DRIVE_REMOVABLE));
    struct Case {
        const char* root;
        plat::UINT type;
    };
    // An unmapped drive and a path below a drive root both answer `DRIVE_NO_ROOT_DIR`. A bare
    // lower-case `t:` is accepted, and a UNC root is `DRIVE_REMOTE`.
    const Case cases[] = {
        {"Q:\\", plat::DRIVE_NO_ROOT_DIR},  {"T:\\", plat::DRIVE_FIXED},
        {"t:", plat::DRIVE_FIXED},          {"R:\\", plat::DRIVE_REMOVABLE},
        {"\\\\server\\share\\", plat::DRIVE_REMOTE},
        {"Z:\\", plat::DRIVE_FIXED},        {"T:\\sub\\", plat::DRIVE_NO_ROOT_DIR},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::GetDriveTypeA(c.root), c.type) << c.root;
    // Runs only where /dev/shm exists, since a host without it has nothing to map there.
    if (::access("/dev/shm", F_OK) == 0) {
        MapHostDrive('S', "/dev/shm");
        EXPECT_EQ(plat::GetDriveTypeA("S:\\"), plat::DRIVE_RAMDISK);
    }
}

TEST_F(DosLayerTest, SearchAndOpenOnAHostDrive) {
    TempDir dir;
    dir.Write("dir/file.txt", "content");
    MapHostDrive('T', dir.path());
    plat::WIN32_FIND_DATAA data;
    plat::HANDLE search = plat::FindFirstFileA("T:\\dir\\*.*", &data);
    ASSERT_NE(search, plat::INVALID_HANDLE_VALUE);
    // The first name comes from `FindFirstFileA` itself. The listing starts with `.` and `..`, and
    // its end sets `ERROR_NO_MORE_FILES`.
    std::vector<std::string> names{data.cFileName};
    while (plat::FindNextFileA(search, &data)) names.emplace_back(data.cFileName);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_MORE_FILES);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file.txt"}));
    EXPECT_TRUE(plat::FindClose(search));

    struct Case {
        const char* pattern;
        plat::DWORD error;
    };
    // A pattern that matches nothing, a bare trailing separator included, gives
    // `ERROR_FILE_NOT_FOUND`. A missing directory gives `ERROR_PATH_NOT_FOUND`, and a server-less
    // UNC pattern gives `ERROR_BAD_NETPATH`.
    for (const Case& c : {Case{"T:\\dir\\*.none", plat::ERROR_FILE_NOT_FOUND},
                          Case{"T:\\dir\\", plat::ERROR_FILE_NOT_FOUND},
                          Case{"T:\\missing\\*", plat::ERROR_PATH_NOT_FOUND},
                          Case{"\\\\*.dat", plat::ERROR_BAD_NETPATH}}) {
        EXPECT_EQ(plat::FindFirstFileA(c.pattern, &data), plat::INVALID_HANDLE_VALUE) << c.pattern;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.pattern;
    }

    plat::HANDLE file = plat::CreateFileA("T:\\dir\\file.txt", plat::GENERIC_READ, plat::FILE_SHARE_READ, nullptr,
                                          plat::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, plat::INVALID_HANDLE_VALUE);
    char buffer[32] = {};
    plat::DWORD got = 0;
    EXPECT_TRUE(plat::ReadFile(file, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "content");
    EXPECT_TRUE(plat::CloseHandle(file));
    // A handle closes only once, and `INVALID_HANDLE_VALUE` never closes.
    EXPECT_FALSE(plat::CloseHandle(file));
    EXPECT_FALSE(plat::CloseHandle(plat::INVALID_HANDLE_VALUE));

    struct Open {
        const char* name;
        plat::DWORD error;
    };
    // Opening a directory as a file is refused with `ERROR_ACCESS_DENIED`. A device name for an
    // unmapped drive gives `ERROR_FILE_NOT_FOUND`. The share mode 3 is read plus write sharing.
    for (const Open& o : {Open{"T:\\dir", plat::ERROR_ACCESS_DENIED}, Open{"T:\\dir\\nope", plat::ERROR_FILE_NOT_FOUND},
                          Open{"T:\\nope\\x", plat::ERROR_PATH_NOT_FOUND},
                          Open{"\\\\server\\share\\x", plat::ERROR_BAD_NETPATH},
                          Open{"\\\\.\\Q:", plat::ERROR_FILE_NOT_FOUND}}) {
        EXPECT_EQ(plat::CreateFileA(o.name, plat::GENERIC_READ, 3, nullptr, plat::OPEN_EXISTING, 0, nullptr),
                  plat::INVALID_HANDLE_VALUE)
            << o.name;
        EXPECT_EQ(plat::GetLastError(), o.error) << o.name;
    }
    // A volume opens by its device name whatever the case of its letter, and once it is closed no
    // handle stays open.
    plat::HANDLE device = plat::CreateFileA("\\\\.\\t:", plat::GENERIC_READ, 3, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(device, plat::INVALID_HANDLE_VALUE);
    plat::CloseHandle(device);
    EXPECT_EQ(dos::OpenHandleCount(), 0u);
}

TEST_F(DosLayerTest, ASearchOfADirectorySearchedBeforeListsItWhole) {
    // Enough long names that the listing takes several reads from the kernel.
    TempDir dir;
    std::set<std::string> expected{".", ".."};
    for (int i = 0; i < 600; ++i) {
        std::string name = "a-rather-long-file-name-that-takes-room-" + std::to_string(i) + ".dat";
        dir.Write("big/" + name, "");
        expected.insert(name);
    }
    MapHostDrive('T', dir.path());
    // Lists the pattern and stops after `stopAfter` names. The search is closed even when it has
    // not reached its end. A multiset makes a name returned twice show up.
    auto list = [](std::size_t stopAfter) {
        std::multiset<std::string> names;
        plat::WIN32_FIND_DATAA data;
        plat::HANDLE search = plat::FindFirstFileA("T:\\big\\*.*", &data);
        if (search == plat::INVALID_HANDLE_VALUE) return names;
        do {
            names.insert(data.cFileName);
        } while (names.size() < stopAfter && plat::FindNextFileA(search, &data));
        plat::FindClose(search);
        return names;
    };
    // Searched again right after a search that stopped early, after one read to its end, and
    // after one of another directory: every entry once each time.
    const std::size_t all = static_cast<std::size_t>(-1);
    // Each listing must be whole again after a search stopped after 3 names, and after one read to
    // its end.
    for (std::size_t stop : {std::size_t{3}, all, all}) {
        list(stop);
        std::multiset<std::string> again = list(all);
        EXPECT_EQ(again, std::multiset<std::string>(expected.begin(), expected.end())) << "after " << stop;
    }
    plat::WIN32_FIND_DATAA data;
    // A search of another directory in between must not change the next listing of `big`.
    plat::HANDLE other = plat::FindFirstFileA("T:\\*", &data);
    ASSERT_NE(other, plat::INVALID_HANDLE_VALUE);
    plat::FindClose(other);
    EXPECT_EQ(list(all).size(), expected.size());
    EXPECT_EQ(dos::OpenHandleCount(), 0u);
}

TEST_F(DosLayerTest, HostDriveAnswersRequestsHonestly) {
    TempDir dir;
    dir.Write("f.bin", std::string(64 * 1024, 'x'));
    MapHostDrive('T', dir.path());
    plat::HANDLE file = plat::CreateFileA("T:\\f.bin", plat::GENERIC_READ, 3, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    plat::HANDLE volume = plat::CreateFileA("\\\\.\\T:", plat::GENERIC_READ, 3, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, plat::INVALID_HANDLE_VALUE);
    ASSERT_NE(volume, plat::INVALID_HANDLE_VALUE);
    // Asks to move vcn 0 of the file, one cluster, to lcn 0. The host drive refuses with
    // `STATUS_INVALID_DEVICE_REQUEST`.
    plat::MOVE_FILE_DATA move{file, 0, 0, 1};
    plat::IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(plat::NtFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, plat::FSCTL_MOVE_FILE, &move,
                                    sizeof move, nullptr, 0),
              plat::STATUS_INVALID_DEVICE_REQUEST)
        << "Linux cannot place a file's blocks";
    plat::CloseHandle(file);
    plat::CloseHandle(volume);
}

TEST_F(DosLayerTest, ModuleFileNameIsADosPath) {
    char name[4096];
    // The module's path is given below `Z:\`, with backslashes only.
    plat::DWORD n = plat::GetModuleFileNameA(nullptr, name, sizeof name);
    ASSERT_GT(n, 3u);
    EXPECT_EQ(std::string(name, 3), "Z:\\");
    EXPECT_EQ(std::string(name).find('/'), std::string::npos);
}

}  // namespace
}  // namespace ombrix_test
