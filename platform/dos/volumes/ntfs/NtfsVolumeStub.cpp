// SPDX-License-Identifier: GPL-2.0-or-later
// Builds without libntfs-3g: NTFS drives exist in the drive table but cannot be opened.
#include "platform/dos/volumes/ntfs/NtfsVolume.h"

namespace dos {

namespace {

// A volume that turns every request down: directories, files and the device fail with
// ERROR_UNRECOGNIZED_VOLUME, and run, bitmap and move requests fail with STATUS_NOT_SUPPORTED.
// Both MakeNtfsVolume overloads return one whatever they are given, so an NTFS drive keeps its
// place and its fixed type but never opens, and TrimWanted answers false.
class UnavailableNtfsVolume : public Volume {
public:
    plat::UINT DriveType() override { return plat::DRIVE_FIXED; }
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath&, plat::DWORD& error) override {
        error = plat::ERROR_UNRECOGNIZED_VOLUME;
        return nullptr;
    }
    std::unique_ptr<VolFile> OpenFile(const VolumePath&, plat::DWORD, plat::DWORD, plat::DWORD& error) override {
        error = plat::ERROR_UNRECOGNIZED_VOLUME;
        return nullptr;
    }
    plat::DWORD OpenDevice() override { return plat::ERROR_UNRECOGNIZED_VOLUME; }
    plat::NTSTATUS QueryRuns(VolFile&, std::vector<RetrievalRun>&) override { return plat::STATUS_NOT_SUPPORTED; }
    plat::NTSTATUS QueryBitmap(std::int64_t, std::int64_t, BitmapChunk&) override {
        return plat::STATUS_NOT_SUPPORTED;
    }
    plat::NTSTATUS MoveFile(VolFile&, std::int64_t, std::int64_t, std::uint32_t) override {
        return plat::STATUS_NOT_SUPPORTED;
    }
};

}  // namespace

// The path, partition, journal opener and owner are ignored: nothing is opened or journaled.
std::shared_ptr<Volume> MakeNtfsVolume(const std::string&, int, JournalOpener, const std::string&) {
    return std::make_shared<UnavailableNtfsVolume>();
}

bool TrimWanted() { return false; }

// The caller's opener is never called, so its device is not opened here.
std::shared_ptr<Volume> MakeNtfsVolume(const std::string&, DeviceOpener, CommitGroup, JournalOpener, bool) {
    return std::make_shared<UnavailableNtfsVolume>();
}

}  // namespace dos
