// SPDX-License-Identifier: GPL-2.0-or-later
// Faults for any backend: a volume that wraps another (in-memory, host or NTFS), passes every
// call through, and fails, pends or refuses the calls a test names. It also records the control
// requests it saw, so a test can tell what the engine asked of the volume beneath.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/Volume.h"

namespace dos {

class FaultyVolume : public Volume {
public:
    struct MoveCall {
        std::string file;  // its path below the root, components joined with "\"
        std::int64_t vcn;
        std::int64_t lcn;
        std::uint32_t count;
        plat::NTSTATUS status;
    };

    explicit FaultyVolume(std::shared_ptr<Volume> inner);

    // The nth request (counted from 1) of a kind fails with status, or answers STATUS_PENDING
    // and leaves finalStatus in the I/O status block (a successful final status carries out
    // the request).
    void FailRequest(plat::DWORD code, int nth, plat::NTSTATUS status);
    void PendRequest(plat::DWORD code, int nth, plat::NTSTATUS finalStatus);
    // Opens of the file at path (components separated by "\"; empty: every file) that the volume
    // beneath would grant fail with error.
    void RefuseFileOpen(const std::string& path, plat::DWORD error);
    void RefuseDeviceOpen(plat::DWORD error) { deviceError_ = error; }

    // What happened.
    int RequestCount(plat::DWORD code) const;
    const std::vector<std::int64_t>& RetrievalStarts() const { return retrievalStarts_; }
    const std::vector<MoveCall>& Moves() const { return moves_; }

    // Volume
    plat::UINT DriveType() override { return inner_->DriveType(); }
    bool CaseInsensitive() override { return inner_->CaseInsensitive(); }
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, plat::DWORD& error) override;
    std::unique_ptr<VolFile> OpenFile(const VolumePath& path, plat::DWORD access, plat::DWORD share,
                                      plat::DWORD& error) override;
    plat::DWORD OpenDevice() override { return deviceError_ != 0 ? deviceError_ : inner_->OpenDevice(); }
    plat::NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) override;
    plat::NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) override;
    plat::NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;
    plat::NTSTATUS FsControl(VolFile* file, plat::DWORD code, const void* in, plat::DWORD inLen, void* out,
                             plat::DWORD outLen, VolFile* moveTarget, plat::NTSTATUS& finalStatus) override;
    bool Release() override { return inner_->Release(); }

    // A file opened through this volume, or nullptr when the open was refused. Used by the
    // listing wrapper too, so that a file opened through a search meets the same faults.
    std::unique_ptr<VolFile> Admit(std::unique_ptr<VolFile> file, const VolumePath& path, plat::DWORD& error);

private:
    std::shared_ptr<Volume> inner_;
    plat::DWORD deviceError_ = 0;
    std::map<std::string, plat::DWORD> refusedOpens_;
    struct Fault {
        plat::NTSTATUS status;
        bool pending;
    };
    std::map<std::pair<plat::DWORD, int>, Fault> faults_;
    std::map<plat::DWORD, int> requestCounts_;
    std::vector<std::int64_t> retrievalStarts_;
    std::vector<MoveCall> moves_;
};

}  // namespace dos
