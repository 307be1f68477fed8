// SPDX-License-Identifier: GPL-2.0-or-later
// A host directory as a drive: directories and files of Linux, retrieval pointers from FIEMAP,
// the bitmap from GETFSMAP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/dos/Volume.h"

namespace dos {

class HostVolume : public Volume {
public:
    explicit HostVolume(std::string root) : root_(std::move(root)) {}
    HostVolume(const HostVolume&) = delete;
    HostVolume& operator=(const HostVolume&) = delete;

    plat::UINT DriveType() override;
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, plat::DWORD& error) override;
    std::unique_ptr<VolFile> OpenFile(const VolumePath& path, plat::DWORD access, plat::DWORD share,
                                      plat::DWORD& error) override;
    plat::DWORD OpenDevice() override;
    plat::NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) override;
    plat::NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) override;
    plat::NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;

    std::string HostPath(const VolumePath& path) const;
    // The host path of the first levels components of path.
    std::string HostPath(const VolumePath& path, std::size_t levels) const;

private:
    static constexpr plat::UINT kUnknownType = 0xFFFFFFFF;
    static constexpr unsigned kFiemapBatch = 256;

    plat::UINT ReadDriveType();
    // The file system's block size: the cluster of a host drive. Cached per device.
    std::int64_t ClusterSize(int fd, dev_t device);
    plat::NTSTATUS MapExtents(int fd, std::int64_t cluster, std::uint32_t flags, std::vector<RetrievalRun>& runs,
                              bool& unplaced);

    std::string root_;
    plat::UINT driveType_ = kUnknownType;
    bool deviceChecked_ = false;
    std::map<dev_t, std::int64_t> clusterSizes_;
    dev_t lastDevice_ = 0;
    std::int64_t lastClusterSize_ = 0;  // of lastDevice_; 0 before the first
    std::vector<std::uint8_t> fiemapBuffer_;
};

}  // namespace dos
