// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/doubles/FaultyVolume.h"

#include <cstring>

#include "platform/dos/Dos.h"

namespace dos {

using namespace plat;

namespace {

// A file of the volume beneath, with the path it was opened by.
class FaultyFile : public VolFile {
public:
    // Reads pass straight to the wrapped file. The path is kept so that move records can name the
    // file.
    FaultyFile(std::unique_ptr<VolFile> inner, VolumePath path) : inner_(std::move(inner)), path_(std::move(path)) {}
    DWORD Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) override {
        return inner_->Read(offset, buffer, size, done);
    }
    VolFile& Inner() { return *inner_; }
    const VolumePath& Path() const { return path_; }

private:
    std::unique_ptr<VolFile> inner_;
    VolumePath path_;
};

// The static_cast relies on every VolFile given to this volume having come from Admit. A null
// pointer stays null, because FsControl's file and moveTarget may be null.
VolFile* Unwrapped(VolFile* file) { return file == nullptr ? nullptr : &static_cast<FaultyFile*>(file)->Inner(); }

// A listing of the volume beneath whose shortcuts open files and subdirectories through the
// faulty volume's rules.
class FaultyDirReader : public DirReader {
public:
    // Listing calls forward unchanged. Only the two open calls extend dir_ by the name, for
    // example {"a"} with "b.dat" becoming {"a","b.dat"}, so refusals and move records see the full
    // path.
    FaultyDirReader(FaultyVolume& volume, std::unique_ptr<DirReader> inner, VolumePath dir)
        : volume_(volume), inner_(std::move(inner)), dir_(std::move(dir)) {}
    bool Next(DirEntry& entry) override { return inner_->Next(entry); }
    bool NextView(EntryView& view) override { return inner_->NextView(view); }
    bool Identity(DirectoryId& id) const override { return inner_->Identity(id); }
    bool Rewind() override { return inner_->Rewind(); }
    std::unique_ptr<VolFile> OpenEntry(const char* name, DWORD access, DWORD share, DWORD& error) override {
        auto file = inner_->OpenEntry(name, access, share, error);
        // When the inner open fails, its error code is what the caller receives.
        if (!file) return nullptr;
        VolumePath path = dir_;
        path.emplace_back(name);
        return volume_.Admit(std::move(file), path, error);
    }
    std::unique_ptr<DirReader> OpenSubdirectory(std::string_view name, DWORD& error) override {
        auto reader = inner_->OpenSubdirectory(name, error);
        if (!reader) return nullptr;
        VolumePath path = dir_;
        path.emplace_back(name);
        // Subdirectory readers stay wrapped, so files opened at any depth still pass through
        // Admit.
        return std::make_unique<FaultyDirReader>(volume_, std::move(reader), std::move(path));
    }

private:
    FaultyVolume& volume_;
    std::unique_ptr<DirReader> inner_;
    VolumePath dir_;
};

}  // namespace

FaultyVolume::FaultyVolume(std::shared_ptr<Volume> inner) : inner_(std::move(inner)) {}

// Faults are keyed by (code, nth), so naming the same request again replaces the earlier fault,
// whether it was a failure or a pending one.
void FaultyVolume::FailRequest(DWORD code, int nth, NTSTATUS status) { faults_[{code, nth}] = Fault{status, false}; }

void FaultyVolume::PendRequest(DWORD code, int nth, NTSTATUS finalStatus) {
    faults_[{code, nth}] = Fault{finalStatus, true};
}

// One error per path string; repeating a path replaces its error.
void FaultyVolume::RefuseFileOpen(const std::string& path, DWORD error) { refusedOpens_[path] = error; }

// A code never seen reports 0.
int FaultyVolume::RequestCount(DWORD code) const {
    auto it = requestCounts_.find(code);
    return it == requestCounts_.end() ? 0 : it->second;
}

std::unique_ptr<DirReader> FaultyVolume::OpenDirectory(const VolumePath& dir, DWORD& error) {
    // Only directories the inner volume can open get wrapped; its error passes through otherwise.
    auto reader = inner_->OpenDirectory(dir, error);
    if (!reader) return nullptr;
    return std::make_unique<FaultyDirReader>(*this, std::move(reader), dir);
}

std::unique_ptr<VolFile> FaultyVolume::OpenFile(const VolumePath& path, DWORD access, DWORD share, DWORD& error) {
    // Refusals apply only to opens the inner volume grants; an inner failure keeps its own error.
    auto file = inner_->OpenFile(path, access, share, error);
    if (!file) return nullptr;
    return Admit(std::move(file), path, error);
}

std::unique_ptr<VolFile> FaultyVolume::Admit(std::unique_ptr<VolFile> file, const VolumePath& path, DWORD& error) {
    // The map iterates in string order, so an empty path, which matches every file, is checked
    // first and its error wins. A refused file is destroyed on return.
    for (const auto& [refused, code] : refusedOpens_) {
        if (refused.empty() || SplitComponents(refused) == path) {
            error = code;
            return nullptr;
        }
    }
    error = 0;
    return std::make_unique<FaultyFile>(std::move(file), path);
}

NTSTATUS FaultyVolume::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    // The inner volume receives its own file object, not the wrapper.
    return inner_->QueryRuns(*Unwrapped(&file), runs);
}

NTSTATUS FaultyVolume::QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) {
    return inner_->QueryBitmap(startLcn, maxClusters, chunk);
}

NTSTATUS FaultyVolume::MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
    return inner_->MoveFile(*Unwrapped(&file), vcn, lcn, count);
}

// Requests are counted per code from 1, matching the nth of FailRequest and PendRequest.
NTSTATUS FaultyVolume::FsControl(VolFile* file, DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen,
                                 VolFile* moveTarget, NTSTATUS& finalStatus) {
    int nth = ++requestCounts_[code];
    // The starting VCN of each retrieval request is logged only when the input is large enough to
    // hold it.
    if (code == FSCTL_GET_RETRIEVAL_POINTERS && in != nullptr && inLen >= sizeof(STARTING_VCN_INPUT_BUFFER)) {
        STARTING_VCN_INPUT_BUFFER start;
        std::memcpy(&start, in, sizeof start);
        retrievalStarts_.push_back(start.StartingVcn);
    }
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS returned = STATUS_SUCCESS;
    auto fault = faults_.find({code, nth});
    // A plain fault returns its status as both result and final status without calling the inner
    // volume.
    if (fault != faults_.end() && !fault->second.pending) {
        status = returned = fault->second.status;
    } else {
        bool pending = fault != faults_.end();
        // A pending fault with a failing final status, which is below zero, skips the inner call.
        // Otherwise the inner volume carries out the request.
        if (!pending || fault->second.status >= 0) {
            returned = inner_->FsControl(Unwrapped(file), code, in, inLen, out, outLen, Unwrapped(moveTarget), status);
        }
        if (pending) {
            // A successful final status stands for what the request did; a failing one replaces it.
            if (fault->second.status != STATUS_SUCCESS) status = fault->second.status;
            // For example, PendRequest(FSCTL_MOVE_FILE, 2, STATUS_SUCCESS) lets the second move
            // run for real, but the caller sees STATUS_PENDING and the inner final status.
            returned = STATUS_PENDING;
        }
    }
    finalStatus = status;
    // The move is logged after its final status is settled, so refused and failed moves appear
    // too, under the target's path joined with "\".
    if (code == FSCTL_MOVE_FILE && moveTarget != nullptr && in != nullptr && inLen >= sizeof(MOVE_FILE_DATA)) {
        MOVE_FILE_DATA move;
        std::memcpy(&move, in, sizeof move);
        moves_.push_back({Join(static_cast<FaultyFile*>(moveTarget)->Path()), move.StartingVcn, move.StartingLcn,
                          move.ClusterCount, status});
    }
    return returned;
}

}  // namespace dos
