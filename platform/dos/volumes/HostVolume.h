// A host directory as a drive: directories and files of Linux, retrieval pointers from FIEMAP.
#pragma once

#include <string>

#include "platform/dos/Volume.h"

namespace dos {

class HostVolume : public Volume {
public:
    explicit HostVolume(std::string root) : root_(std::move(root)) {}

    plat::UINT DriveType() override;
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, plat::DWORD& error) override;
    std::unique_ptr<VolFile> OpenFile(const VolumePath& path, plat::DWORD access, plat::DWORD share,
                                      plat::DWORD& error) override;
    plat::DWORD OpenDevice() override;
    plat::NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) override;
    plat::NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) override;
    plat::NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;

    std::string HostPath(const VolumePath& path) const;

private:
    std::string root_;
};

}  // namespace dos
