// SPDX-License-Identifier: GPL-2.0-or-later
// The drive-backend interface of the DOS layer. A backend is one volume behind a drive letter:
// it lists directories, opens files and answers the three file-system control requests.
// It knows nothing of masks, reports or fragments.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace dos {

// A path below a volume's root: one entry per directory level, no "." or "..".
using VolumePath = std::vector<std::string>;

struct DirEntry {
    std::string name;
    plat::DWORD attributes = 0;
    std::uint64_t size = 0;  // 0 where a backend cannot tell it without asking for every entry
};

// An open file of a volume.
class VolFile {
public:
    virtual ~VolFile() = default;
    // Reads file data (used for list files only; the engine never reads data).
    virtual plat::DWORD Read(std::uint64_t offset, void* buffer, plat::DWORD size, plat::DWORD& done) = 0;
};

// Which directory a listing is, whatever path led to it (on Linux: its device and inode).
struct DirectoryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DirectoryId&) const = default;
};

// An entry as a search looks at it: its name lasts until the reader's next call.
struct EntryView {
    std::string_view name;
    plat::DWORD attributes = 0;
    std::uint64_t size = 0;
};

// One directory listing, read entry by entry.
class DirReader {
public:
    virtual ~DirReader() = default;
    // The next entry, or false at the end.
    virtual bool Next(DirEntry& entry) = 0;
    // The same without a copy of the name, where the backend keeps it anyway.
    virtual bool NextView(EntryView& view) {
        if (!Next(scratch_)) return false;
        view = EntryView{scratch_.name, scratch_.attributes, scratch_.size};
        return true;
    }
    // The directory being read, where many paths can lead to one directory (links, bind
    // mounts). False where the backend has no such thing to tell.
    virtual bool Identity(DirectoryId& /*id*/) const { return false; }
    // Starts the listing again from its first entry; false where it cannot.
    virtual bool Rewind() { return false; }
    // Opens an entry of this directory by its name (ended by a NUL), without looking its whole
    // path up again. nullptr with error 0: no such shortcut here; the caller opens the entry by
    // its path.
    virtual std::unique_ptr<VolFile> OpenEntry(const char* /*name*/, plat::DWORD /*access*/, plat::DWORD /*share*/,
                                               plat::DWORD& error) {
        error = 0;
        return nullptr;
    }
    virtual std::unique_ptr<DirReader> OpenSubdirectory(std::string_view /*name*/, plat::DWORD& error) {
        error = 0;
        return nullptr;
    }

protected:
    // Next for a reader that implements NextView: the view copied out.
    bool NextCopied(DirEntry& entry) {
        EntryView view;
        if (!NextView(view)) return false;
        entry.name.assign(view.name);
        entry.attributes = view.attributes;
        entry.size = view.size;
        return true;
    }

private:
    DirEntry scratch_;
};

// One run of a file's clusters as the retrieval-pointers request reports it.
struct RetrievalRun {
    std::int64_t nextVcn;
    std::int64_t lcn;  // -1: no clusters on the volume
};

// The volume's allocation bitmap from one LCN on, written straight into the reply.
struct BitmapChunk {
    std::int64_t startingLcn = 0;    // LCN of bit 0
    std::int64_t totalClusters = 0;  // clusters of the volume
    std::uint8_t* bits = nullptr;    // where the bytes go; bit set: cluster in use
    std::size_t capacity = 0;        // room at bits, in bytes
    std::size_t filled = 0;          // bytes written
};

// What a volume is, as a listing of the drive table shows it: whether it can be written, and if
// not, why; whether it can be used at all.
enum class VolumeCondition {
    Writable,
    // Opened read-only: found and analysed, never written.
    WriteProtected,   // the image or device refuses writes
    Hibernated,       // Windows hibernated on it
    HiberfileUnreadable,  // its hiberfil.sys cannot be read, so whether Windows hibernated is not known
    UncleanJournal,   // its journal holds changes not yet applied (or metadata kept cached)
    Dirty,            // marked for a check
    NoMoves,          // files are never moved here (host drives)
    NoJournal,        // its commit journal cannot be written (error: errno, detail: why)
    JournalKept,      // its commit journal holds a commit that cannot be finished or undone (detail: why)
    CommitWaiting,    // writable, with a commit of an interrupted run in its journal (a look only)
    // Refused: nothing on it is found.
    CannotOpen,       // the file or device could not be opened (error: errno)
    InUse,            // another program, or another drive of the run, holds it (detail: which)
    MountedElsewhere, // mounted by the kernel or ntfs-3g (detail: where)
    NotNtfs,          // no NTFS volume at the start nor in any partition (or the one named)
    Ambiguous,        // several NTFS partitions, none named
    NoSuchPartition,  // the partition named is not in the disk's table
    PastDiskEnd,      // the partition ends past the end of the disk
    CutShort,         // the image or device ends before its volume does (detail: how much of it there is)
    WriteFailed,      // a write or a barrier failed in this run: nothing more is written to it
    Damaged,          // unreadable as NTFS, or its records and bitmap disagree
};

// What the first use of a volume did with a commit its journal held, or what it would do.
enum class JournalNote {
    None,
    Finished,     // the commit of an interrupted run was finished from the journal
    Undone,       // ... undone
    WouldFinish,  // a look: a commit waits that the next use finishes
    WouldUndo,    // a look: a commit waits that the next use undoes
    Waits,        // a commit waits until the volume can be written
};

struct VolumeFacts {
    VolumeCondition condition = VolumeCondition::Writable;
    int error = 0;                  // errno, for CannotOpen and NoJournal
    int partition = 0;              // 0: the whole file or device; else the partition's number
    std::int64_t bytes = 0;         // of the volume, 0 where not known
    std::int64_t clusterBytes = 0;  // 0 where not known
    std::string detail;             // said after the condition: who holds it, why, what was found
    JournalNote journal = JournalNote::None;
    std::string journalPath;        // the journal file the condition or the note is about
    std::string journalRename;      // where a journal of an earlier version would go if it is this volume's
};

class Volume {
public:
    virtual ~Volume() = default;

    virtual plat::UINT DriveType() = 0;
    // Whether names compare without regard to letter case.
    virtual bool CaseInsensitive() { return true; }

    // Win32 error code (0 on success) in error.
    virtual std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, plat::DWORD& error) = 0;
    virtual std::unique_ptr<VolFile> OpenFile(const VolumePath& path, plat::DWORD access, plat::DWORD share,
                                              plat::DWORD& error) = 0;
    // Opening the volume device itself: 0 or a Win32 error code.
    virtual plat::DWORD OpenDevice() = 0;

    // The file's whole map from VCN 0. STATUS_END_OF_FILE: no clusters of its own.
    virtual plat::NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) = 0;
    // The bitmap from startLcn on (the backend may begin earlier, at a multiple of 8), at most
    // maxClusters bits.
    virtual plat::NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) = 0;
    // Moves count clusters of the file from VCN vcn so that they lie from LCN lcn on.
    virtual plat::NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) = 0;

    // One control request on a handle of this volume (file == nullptr: the volume device). The
    // default answers through the typed operations above; finalStatus is what the I/O status
    // block receives, the result what the call returns (they differ for STATUS_PENDING).
    virtual plat::NTSTATUS FsControl(VolFile* file, plat::DWORD code, const void* in, plat::DWORD inLen,
                                     void* out, plat::DWORD outLen, VolFile* moveTarget,
                                     plat::NTSTATUS& finalStatus);

    // What the volume is; mounts it if need be, as a look that writes nothing (a commit its
    // journal holds is reported, not finished), unless the volume was used already.
    virtual VolumeFacts Facts() { return {}; }

    // Sets the journal entry that keeps the volume from being changed aside (renamed, never
    // deleted), once its user has checked the volume: the path it now has, or "" with errno set.
    virtual std::string ForgetJournal() {
        errno = ENOENT;
        return {};
    }

    // Flushes and releases the volume at process end. False when changes it still held could
    // not be put on disk.
    virtual bool Release() { return true; }
    // Why the last changes could not be put on disk, in words (after Release returned false).
    virtual std::string WhyNotWritten() const { return {}; }

    // What a long operation asks between its steps: whether to stop and return early (the layer
    // then ends the run). The layer sets it; a volume never ends the run itself.
    void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }

protected:
    bool StopRequested() const { return stopCheck_ && stopCheck_(); }

private:
    std::function<bool()> stopCheck_;
};

// The record of FSCTL_MOVE_FILE read from a request's input; false when there is none.
bool ReadMoveFileData(const void* in, plat::DWORD inLen, plat::MOVE_FILE_DATA& move);

// Answers a control request through the volume's typed operations.
plat::NTSTATUS AnswerFsControl(Volume& volume, VolFile* file, plat::DWORD code, const void* in,
                               plat::DWORD inLen, void* out, plat::DWORD outLen, VolFile* moveTarget);

}  // namespace dos
