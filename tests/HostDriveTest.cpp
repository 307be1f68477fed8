// SPDX-License-Identifier: GPL-2.0-or-later
// Host drives: fragment counts of Linux files from FIEMAP, judged by filefrag; the free-space
// bitmap from GETFSMAP; and a defragmentation mode that changes nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "TestSupport.h"
#include "cmd/ombrix_cmd.h"
#include "engine/DefragAPI.h"
#include "platform/dos/volumes/host/HostVolume.h"

namespace ombrix_test {
namespace {

// prefix, n and suffix joined. Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) of
// "literal" + std::to_string(n).
std::string Numbered(const char* prefix, int n, const char* suffix = "") {
    std::string text(prefix);
    text.append(std::to_string(n)).append(suffix);
    return text;
}

// filefrag's extent count, or -1 when it cannot tell.
int Filefrag(const std::string& path) {
    std::string command = "filefrag '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char line[4096] = {};
    int extents = -1;
    if (std::fgets(line, sizeof line, pipe) != nullptr) {
        const char* colon = std::strrchr(line, ':');
        if (colon != nullptr) std::sscanf(colon + 1, "%d", &extents);
    }
    ::pclose(pipe);
    return extents;
}

void WriteBlock(const std::string& path, off_t block, std::size_t blockSize) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char> data(blockSize, static_cast<char>('a' + block % 26));
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), block * static_cast<off_t>(blockSize)),
              static_cast<ssize_t>(data.size()));
    ::fsync(fd);
    ::close(fd);
}

class HostDriveTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        dir_ = std::make_unique<TempDir>();
        MapHostDrive('H', dir_->path());
        struct statfs fs;
        ::statfs(dir_->path().c_str(), &fs);
        block_ = static_cast<std::size_t>(fs.f_bsize);
    }
    std::string Host(const std::string& name) const { return dir_->path() + "/" + name; }
    std::unique_ptr<TempDir> dir_;
    std::size_t block_ = 4096;
};

TEST_F(HostDriveTest, CountsAgreeWithFilefrag) {
    dir_->Write("contiguous.bin", std::string(64 * 1024, 'c'));
    dir_->Write("empty.bin", "");
    dir_->Write("small.txt", "tiny");
    // Blocks written last to first, each synced: the allocator places them apart.
    for (int block = 11; block >= 0; --block) WriteBlock(Host("fragmented.bin"), block, block_);
    for (const char* name : {"contiguous.bin", "empty.bin", "small.txt", "fragmented.bin"}) {
        int expected = Filefrag(Host(name));
        if (expected < 0) GTEST_SKIP() << "filefrag cannot read extents here";
        EXPECT_EQ(ombrix::CountFragments(std::string("H:\\") + name), expected) << name;
    }
    EXPECT_GE(ombrix::CountFragments("H:\\fragmented.bin"), 2) << "the fixture did not fragment";
}

TEST_F(HostDriveTest, SparseFilesFollowTheMergeRules) {
    // A leading hole is a fragment of its own; data after a hole that continues on disk joins.
    WriteBlock(Host("leading_hole.bin"), 16, block_);
    WriteBlock(Host("hole_inside.bin"), 0, block_);
    WriteBlock(Host("hole_inside.bin"), 8, block_);
    EXPECT_EQ(ombrix::CountFragments("H:\\leading_hole.bin"), 2);
    int inside = ombrix::CountFragments("H:\\hole_inside.bin");
    EXPECT_TRUE(inside == 1 || inside == 2) << inside;

    // The map ends with the last extent: the range past it, up to the file's size, has no map.
    WriteBlock(Host("hole_after.bin"), 0, block_);
    ASSERT_EQ(::truncate(Host("hole_after.bin").c_str(), static_cast<off_t>(16 * block_)), 0);
    plat::HANDLE file, volume;
    ASSERT_EQ(DefragAPI::OpenFileAndVolume("H:\\hole_after.bin", file, volume), 0);
    DefragAPI::TExtentList list;
    std::int64_t count = 0, total = 0;
    EXPECT_EQ(DefragAPI::ReadExtents(file, count, total, list), plat::STATUS_SUCCESS);
    plat::CloseHandle(volume);
    plat::CloseHandle(file);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(total, 1);
}

TEST_F(HostDriveTest, DefragmentationChangesNothing) {
    for (int block = 7; block >= 0; --block) WriteBlock(Host("f.bin"), block, block_);
    int before = ombrix::CountFragments("H:\\f.bin");
    if (before < 2) GTEST_SKIP() << "the fixture did not fragment";
    auto run = Capture([] { ombrix::DefragmentAndReport("H:\\f.bin"); });
    EXPECT_EQ(run.output, "Defragmenting file: H:\\f.bin\r\n  Fragments before: " + std::to_string(before) +
                              "\r\n   Fragments after: " + std::to_string(before) + "\r\n\r\n");
    EXPECT_EQ(DefragAPI::DefragmentFile("H:\\f.bin", DefragAPI::TStopHook{}), plat::STATUS_INVALID_DEVICE_REQUEST)
        << "a region was found and the move was refused";
}

TEST_F(HostDriveTest, FaultsReachAHostDriveThroughTheWrapper) {
    dir_->Write("a.bin", std::string(8192, 'a'));
    dir_->Write("sub/b.bin", std::string(8192, 'b'));
    auto faults = MountWithFaults('F', std::make_shared<dos::HostVolume>(dir_->path()));
    faults->FailRequest(plat::FSCTL_GET_RETRIEVAL_POINTERS, 1, plat::STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(ombrix::CountFragments("F:\\a.bin"), 0) << "the failed map counts nothing";
    EXPECT_GE(ombrix::CountFragments("F:\\a.bin"), 1) << "the next request reaches the host file";
    EXPECT_EQ(faults->RequestCount(plat::FSCTL_GET_RETRIEVAL_POINTERS), 2);

    // Refused whether opened by its path or through the search that found it.
    faults->RefuseFileOpen("sub\\b.bin", plat::ERROR_SHARING_VIOLATION);
    plat::HANDLE file, volume;
    EXPECT_EQ(DefragAPI::OpenFileAndVolume("F:\\sub\\b.bin", file, volume),
              static_cast<std::int32_t>(plat::ERROR_SHARING_VIOLATION));
    EXPECT_EQ(file, plat::INVALID_HANDLE_VALUE);
    auto run = RunMain({"-a", "F:\\sub\\*.bin"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("Fatal error: Cannot open file F:\\sub\\b.bin or volume.\r\n"), std::string::npos)
        << run.output;
}

TEST_F(HostDriveTest, FreeSpaceFromTheFileSystemMap) {
    dir_->Write("f.bin", "x");
    plat::HANDLE file, volume;
    ASSERT_EQ(DefragAPI::OpenFileAndVolume("H:\\f.bin", file, volume), 0);
    std::int64_t start = -1, length = -1;
    std::int64_t found = DefragAPI::FindFreeRegion(volume, start, length, 16);
    plat::CloseHandle(file);
    plat::CloseHandle(volume);
    if (found < 0) GTEST_SKIP() << "this file system offers no free-space map";
    EXPECT_GE(start, 0);
    EXPECT_GE(length, 16);
    EXPECT_EQ(found, length);
}

TEST_F(HostDriveTest, NamesAndLinksAWindowsWalkCannotTakeAsTheyAre) {
    dir_->Write("back\\slash?.txt", "x");   // a Linux name holding characters DOS forbids
    dir_->Write("odd:dir/inner.txt", "z");  // and a directory's name
    dir_->Write("tree/file.txt", "y");
    std::filesystem::create_symlink(dir_->path() + "/nowhere", Host("dangling.txt"));
    std::filesystem::create_symlink("..", Host("tree/loop"));  // a directory link to its parent
    std::vector<std::string> names;
    ombrix::ProcessMask("H:\\*.txt", true, [&](const std::string& name) {
        names.push_back(name);
        ombrix::CountFragments(name);  // every name handed over opens
    });
    std::sort(names.begin(), names.end());
    // U+F05C and U+F03F stand for the backslash and the question mark, as Wine shows them.
    // The link that loops back to the root is not entered; the dangling link is no file.
    EXPECT_EQ(names, (std::vector<std::string>{"H:\\back\xef\x81\x9cslash\xef\x80\xbf.txt",
                                               "H:\\odd\xef\x80\xba" "dir\\inner.txt", "H:\\tree\\file.txt"}));
}

TEST_F(HostDriveTest, AWalkEntersEachDirectoryOnceWhateverPathLeadsThere) {
    // Each level links twice to the next one, and once to the directory that holds them all:
    // 2^depth paths lead to the deepest level, and from every level one leads back to the first.
    const int depth = 24;
    for (int level = 0; level <= depth; ++level) {
        const std::string dir = Numbered("d", level);
        dir_->Write(dir + "/" + Numbered("f", level, ".dat"), "x");
        if (level == depth) continue;
        for (const char* link : {"a", "b"}) {
            std::filesystem::create_symlink(Numbered("../d", level + 1), Host(dir + "/" + link));
        }
        std::filesystem::create_symlink("..", Host(dir + "/top"));
    }
    struct TooMany {};
    for (int run = 0; run < 2; ++run) {  // a second walk sees every directory again
        std::vector<std::string> files;
        try {
            ombrix::ProcessMask("H:\\d0\\*.dat", true, [&](const std::string& name) {
                files.push_back(name.substr(name.rfind('\\') + 1));
                if (files.size() > 100) throw TooMany{};
            });
        } catch (const TooMany&) {
            FAIL() << "the walk entered directories more than once";
        }
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected;
        for (int level = 0; level <= depth; ++level) expected.push_back(Numbered("f", level, ".dat"));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected) << "walk " << run;
        EXPECT_EQ(dos::OpenHandleCount(), 0u);
    }
}

TEST_F(HostDriveTest, PseudoFileSystemsAreHiddenSystemDirectoriesThatNamesStillReach) {
    struct statfs proc;
    if (::statfs("/proc", &proc) != 0 || proc.f_type != 0x9FA0) GTEST_SKIP() << "no proc file system at /proc";
    MapHostDrive('R', "/");
    dir_->Write("mine/kept.dat", "x");
    std::filesystem::create_symlink("/proc", Host("proc-link"));
    std::filesystem::create_symlink(Host("mine"), Host("mine-link"));
    auto attributes = [](const std::string& pattern) {
        std::map<std::string, plat::DWORD> found;
        plat::WIN32_FIND_DATAA data;
        plat::HANDLE search = plat::FindFirstFileA(pattern.c_str(), &data);
        if (search == plat::INVALID_HANDLE_VALUE) return found;
        do {
            found[data.cFileName] = data.dwFileAttributes;
        } while (plat::FindNextFileA(search, &data));
        plat::FindClose(search);
        return found;
    };
    const plat::DWORD hiddenSystem = plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_SYSTEM;
    auto root = attributes("R:\\*.*");
    EXPECT_EQ(root["proc"] & hiddenSystem, hiddenSystem) << "a mount point of proc";
    EXPECT_EQ(root["usr"] & hiddenSystem, 0u) << "a directory of a disk";
    auto mine = attributes("H:\\*.*");
    EXPECT_EQ(mine["proc-link"] & hiddenSystem, hiddenSystem) << "a link into proc";
    EXPECT_EQ(mine["mine-link"] & hiddenSystem, 0u) << "a link to a directory of a disk";

    // -r passes them by (and enters the directory of a disk once, by either path); a name inside
    // one still reaches its file.
    std::vector<std::string> names;
    ombrix::ProcessMask("H:\\*", true, [&](const std::string& name) { names.push_back(name); });
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0] == "H:\\mine-link\\kept.dat" || names[0] == "H:\\mine\\kept.dat") << names[0];
    names.clear();
    ombrix::ProcessMask("R:\\proc\\self\\status", false, [&](const std::string& name) {
        names.push_back(name);
        EXPECT_EQ(ombrix::CountFragments(name), 0) << "no clusters of its own";
    });
    EXPECT_EQ(names, std::vector<std::string>{"R:\\proc\\self\\status"});
}

TEST_F(HostDriveTest, FilesWithoutDataOfADiskCountZero) {
    ASSERT_EQ(::mkfifo(Host("fifo").c_str(), 0600), 0);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Host("socket");
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_symlink("/dev/null", Host("device"));
    std::vector<std::string> names;
    ombrix::ProcessMask("H:\\*", true, [&](const std::string& name) {
        names.push_back(name);
        EXPECT_EQ(ombrix::CountFragments(name), 0) << name;  // a failed open would end the run here
    });
    ::close(socket);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"H:\\device", "H:\\fifo", "H:\\socket"}));
}

TEST_F(HostDriveTest, FileSystemWithoutExtentsCountsZero) {
    if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::string dir = "/dev/shm/ombrix-test-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        std::FILE* f = std::fopen((dir + "/data.bin").c_str(), "w");
        std::fputs("data on tmpfs", f);
        std::fclose(f);
    }
    MapHostDrive('S', dir);
    EXPECT_EQ(plat::GetDriveTypeA("S:\\"), plat::DRIVE_RAMDISK);
    EXPECT_EQ(ombrix::CountFragments("S:\\data.bin"), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrix_test
