// SPDX-License-Identifier: GPL-2.0-or-later
// The engine opening a file and its volume (OpenFileAndVolume) on the in-memory volume.
#include "EngineFixture.h"

namespace ombrix_test {
namespace {

// Results seen here: 0 when both open; 1 for the remote and unknown drive types and for a UNC
// path. The codes 2, 3 and 5 match ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND and
// ERROR_ACCESS_DENIED. CD-ROM and RAM-disk drives pass like M:.
TEST_F(EngineTest, OpenFileAndVolumePaths) {
    volume_->AddFile("f.dat", {{100, 5}});
    auto net = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_REMOTE);
    net->AddFile("f.dat", {{1, 1}});
    dos::MountVolume('N', net);
    auto unknown = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_UNKNOWN);
    dos::MountVolume('U', unknown);
    auto noDevice = std::make_shared<dos::MemoryVolume>(64, plat::DRIVE_REMOVABLE);
    noDevice->AddFile("f.dat", {{1, 1}});
    // R: opens its file but refuses the volume device, so that case gives 5 with the file handle
    // still open, which the loop closes.
    MountWithFaults('R', noDevice)->RefuseDeviceOpen(plat::ERROR_ACCESS_DENIED);
    for (auto [letter, type] : {std::pair{'C', plat::DRIVE_CDROM}, std::pair{'D', plat::DRIVE_RAMDISK}}) {
        auto v = std::make_shared<dos::MemoryVolume>(64, type);
        v->AddFile("f.dat", {{1, 1}});
        dos::MountVolume(letter, v);
    }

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
        // Both start as nullptr, so the checks show a failed open writes INVALID_HANDLE_VALUE
        // rather than leaving them as they were.
        plat::HANDLE file = nullptr, vol = nullptr;
        EXPECT_EQ(OpenFileAndVolume(c.name, file, vol), c.result) << c.name;
        EXPECT_EQ(file != plat::INVALID_HANDLE_VALUE, c.fileOpen) << c.name;
        EXPECT_EQ(vol != plat::INVALID_HANDLE_VALUE, c.volumeOpen) << c.name;
        plat::CloseHandle(file);
        plat::CloseHandle(vol);  // harmless on INVALID_HANDLE_VALUE
    }
}

}  // namespace
}  // namespace ombrix_test
