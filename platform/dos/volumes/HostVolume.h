// A host directory as a drive: directories and files of Linux, retrieval pointers from FIEMAP.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/Volume.h"

namespace dos {

class HostVolume : public Volume {
public:
    explicit HostVolume(std::string root) : root_(std::move(root)) {}
    ~HostVolume() override;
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
    // Opens name in the host directory dirPath, through a kept descriptor of the last one used.
    int OpenInDirectory(const std::string& dirPath, const std::string& name, int flags);
    // The file system's block size: the cluster of a host drive. Cached per device.
    std::int64_t ClusterSize(int fd, dev_t device);
    plat::NTSTATUS MapExtents(int fd, std::int64_t cluster, std::uint32_t flags, std::vector<RetrievalRun>& runs,
                              bool& unplaced);

    std::string root_;
    plat::UINT driveType_ = kUnknownType;
    bool deviceChecked_ = false;
    std::map<dev_t, std::int64_t> clusterSizes_;
    std::vector<std::uint8_t> fiemapBuffer_;
    int dirFd_ = -1;
    std::string dirFdPath_;

    class Reader;
    struct Listing {
        std::string path;
        DirectoryId id;
        std::vector<DirEntry> entries;
    };
    std::map<std::string, int> openDirs_;   // directories being read, by host path
    std::optional<Listing> lastListing_;    // the last directory read to its end
};

}  // namespace dos
