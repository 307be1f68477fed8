// SPDX-License-Identifier: GPL-2.0-or-later
// Opening the handle pair of a file: the file itself and the volume device that holds it, after
// the drive-type screen.
#include "engine/DefragAPI.h"

namespace DefragAPI {

namespace {

// The drive part of a full name: "X:", "\\server\share", or empty.
std::string DrivePart(const std::string& name) {
    if (name.size() >= 2 && name[1] == ':') return name.substr(0, 2);
    if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
        std::size_t serverEnd = name.find('\\', 2);
        if (serverEnd == std::string::npos) return name;
        std::size_t shareEnd = name.find('\\', serverEnd + 1);
        return shareEnd == std::string::npos ? name : name.substr(0, shareEnd);
    }
    return {};
}

}  // namespace

std::int32_t OpenFileAndVolume(const std::string& FileName, plat::HANDLE& hFile, plat::HANDLE& hVolume) {
    hFile = plat::INVALID_HANDLE_VALUE;
    hVolume = plat::INVALID_HANDLE_VALUE;
    std::string root = DrivePart(FileName) + "\\";
    // Unknown drives and network drives are refused.
    if ((plat::GetDriveTypeA(root.c_str()) & 3) == 0) return 1;

    hFile = plat::CreateFileA(FileName.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
                              nullptr, plat::OPEN_EXISTING, plat::FILE_FLAG_NO_BUFFERING, nullptr);
    if (hFile == plat::INVALID_HANDLE_VALUE) return static_cast<std::int32_t>(plat::GetLastError());

    std::string device = "\\\\.\\A:";
    device[4] = FileName.empty() ? '\0' : FileName[0];
    hVolume = plat::CreateFileA(device.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
                                nullptr, plat::OPEN_EXISTING, 0, nullptr);
    if (hVolume == plat::INVALID_HANDLE_VALUE) return static_cast<std::int32_t>(plat::GetLastError());
    return 0;
}

}  // namespace DefragAPI
