// SPDX-License-Identifier: GPL-2.0-or-later
// An in-memory volume: clusters, an allocation bitmap, and files with extent lists, answering the
// control requests as NTFS does. Tests mount it at a drive letter (faults come from FaultyVolume
// wrapped around it) and read back what it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/ClusterBitmap.h"
#include "platform/dos/volumes/RunRemap.h"

namespace dos {

class MemoryVolume : public Volume {
public:
    using Run = ClusterRun;

    explicit MemoryVolume(std::int64_t clusters, plat::UINT driveType = plat::DRIVE_FIXED);
    ~MemoryVolume() override;

    // Paths are relative to the root, components separated by "\".
    void AddDirectory(const std::string& path, plat::DWORD attributes = 0);
    // A file with the given runs in VCN order; its physical runs are marked in use.
    void AddFile(const std::string& path, const std::vector<Run>& runs, plat::DWORD attributes = 0);
    // A file whose data lies in its file record: no clusters of its own.
    void AddResidentFile(const std::string& path, const std::string& data = {}, plat::DWORD attributes = 0);
    void SetData(const std::string& path, const std::string& data);
    std::vector<Run> Runs(const std::string& path) const;

    void MarkUsed(std::int64_t lcn, std::int64_t count);
    void MarkFree(std::int64_t lcn, std::int64_t count);
    bool IsUsed(std::int64_t lcn) const;
    std::int64_t Clusters() const { return bitmap_.Clusters(); }

    void SetDriveType(plat::UINT type) { driveType_ = type; }

    // Volume
    plat::UINT DriveType() override { return driveType_; }
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, plat::DWORD& error) override;
    std::unique_ptr<VolFile> OpenFile(const VolumePath& path, plat::DWORD access, plat::DWORD share,
                                      plat::DWORD& error) override;
    plat::DWORD OpenDevice() override { return 0; }
    plat::NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) override;
    plat::NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) override;
    plat::NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;

    struct Node;

private:
    Node* Find(const VolumePath& path) const;
    Node& Create(const std::string& path, bool directory, plat::DWORD attributes);

    ClusterBitmap bitmap_;
    plat::UINT driveType_;
    std::unique_ptr<Node> root_;
};

}  // namespace dos
