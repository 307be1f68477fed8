// A real NTFS volume through libntfs-3g. Mounted on the first use of its drive, held exclusively
// for the process, read-only when it cannot be trusted with writes. A move claims the target
// clusters, copies the data there and changes the file's mapping in memory. The moves of a file
// are committed together, before another file's move, a bitmap query, the file's close or the
// end: a sync puts the copies on disk, then the mappings are written and synced, and only then
// are the old clusters freed. A crash at any point leaves every file readable and the volume
// consistent, at worst with clusters marked in use that nothing references. The volume is not
// marked dirty while moving: that would only make other systems refuse a volume that needs no
// repair.
#include "platform/dos/volumes/NtfsVolume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/misc.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include "platform/dos/Dos.h"
#include "platform/dos/Interrupt.h"
#include "platform/dos/volumes/NtfsAccounting.h"

namespace dos {

namespace {

using namespace plat;

DWORD MountError(int err) {
    switch (err) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    default: return ERROR_UNRECOGNIZED_VOLUME;
    }
}

bool ReadOnlyCause(int err) { return err == EPERM || err == EROFS || err == EACCES; }

std::string Utf8Name(const ntfschar* name, int length) {
    char* out = nullptr;
    int n = ntfs_ucstombs(name, length, &out, 0);
    std::string text = n >= 0 && out != nullptr ? std::string(out, static_cast<std::size_t>(n)) : std::string();
    std::free(out);
    return text;
}

struct RawEntry {
    std::string name;
    u64 mref;
    unsigned type;
};

int CollectEntry(void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF mref, const unsigned dtType) {
    if (nameType == FILE_NAME_DOS) return 0;  // 8.3 aliases: every file would be seen twice
    auto* entries = static_cast<std::vector<RawEntry>*>(context);
    std::string text = Utf8Name(name, nameLength);
    if (text.empty() || text == "." || text == "..") return 0;
    if (MREF(mref) < FILE_first_user) return 0;  // metadata files are not shown
    entries->push_back({std::move(text), MREF(mref), dtType});
    return 0;
}

class NtfsVolumeImpl;

class NtfsDirReader : public DirReader {
public:
    explicit NtfsDirReader(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
    bool Next(DirEntry& entry) override {
        if (index_ >= entries_.size()) return false;
        entry = entries_[index_++];
        return true;
    }

private:
    std::vector<DirEntry> entries_;
    std::size_t index_ = 0;
};

class NtfsFile : public VolFile {
public:
    NtfsFile(NtfsVolumeImpl& volume, u64 record, VolumePath where)
        : owner(volume), mft(record), path(std::move(where)) {}
    ~NtfsFile() override;
    NtfsFile(const NtfsFile&) = delete;
    NtfsFile& operator=(const NtfsFile&) = delete;
    DWORD Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) override;

    NtfsVolumeImpl& owner;
    u64 mft;
    VolumePath path;
};

class NtfsVolumeImpl : public Volume {
public:
    explicit NtfsVolumeImpl(std::string device) : device_(std::move(device)) {}
    ~NtfsVolumeImpl() override { Release(); }
    NtfsVolumeImpl(const NtfsVolumeImpl&) = delete;
    NtfsVolumeImpl& operator=(const NtfsVolumeImpl&) = delete;

    UINT DriveType() override;
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, DWORD& error) override;
    std::unique_ptr<VolFile> OpenFile(const VolumePath& path, DWORD access, DWORD share, DWORD& error) override;
    DWORD OpenDevice() override;
    NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) override;
    NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) override;
    NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;
    void Release() override;

    // Inodes are shared: the library must never hold one record open twice.
    ntfs_inode* AcquireInode(u64 mft);
    void ReleaseInode(u64 mft);
    ntfs_inode* Inode(u64 mft) {
        auto it = inodes_.find(mft);
        return it == inodes_.end() ? nullptr : it->second.inode;
    }

private:
    DWORD Mount();
    void CheckInterrupted();
    // The record of the entry a path names, or 0 with a Win32 error.
    u64 Lookup(const VolumePath& path, DWORD& error);
    bool TargetFree(std::int64_t lcn, std::int64_t count);
    // Whether every cluster of [lcn, lcn + count) is marked in use.
    bool AllInUse(std::int64_t lcn, std::int64_t count);
    NTSTATUS CopyClusters(std::int64_t from, std::int64_t to, std::int64_t count);
    bool Sync();
    // Puts the moves made so far on disk in their order: the copied data, then the mappings
    // that point at it, and only then gives back the clusters the files left.
    bool Commit();
    // Drops every uncommitted move so that none of it ever reaches the disk, and stops moving:
    // the files keep their committed mappings, and what the moves claimed or left stays in use.
    void Abandon();

    struct OpenInode {
        ntfs_inode* inode;
        int references;
    };

    std::string device_;
    ntfs_volume* vol_ = nullptr;
    int lockFd_ = -1;
    bool tried_ = false;
    DWORD mountError_ = 0;
    bool readOnly_ = false;
    std::map<u64, OpenInode> inodes_;
    enum class Trust { Unknown, Trusted, Damaged } trust_ = Trust::Unknown;
    // Moves not yet committed: files whose new mappings are only in memory, and the clusters
    // those files left, still marked in use. A file's fragments move one request at a time;
    // committing them together takes two syncs per file instead of two per fragment.
    struct ClusterRun {
        std::int64_t lcn, length;
    };
    std::set<u64> uncommitted_;
    std::vector<ClusterRun> movedOff_;
};

NtfsFile::~NtfsFile() { owner.ReleaseInode(mft); }

DWORD NtfsFile::Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) {
    done = 0;
    ntfs_inode* ni = owner.Inode(mft);
    if (ni == nullptr) return ERROR_INVALID_HANDLE;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na == nullptr) return ERROR_ACCESS_DENIED;
    s64 n = ntfs_attr_pread(na, static_cast<s64>(offset), size, buffer);
    ntfs_attr_close(na);
    if (n < 0) return ERROR_IO_DEVICE;
    done = static_cast<DWORD>(n);
    return 0;
}

// A signal ends the run here, where no move is half done, so the volume is released cleanly.
void NtfsVolumeImpl::CheckInterrupted() { PollInterrupt(); }

DWORD NtfsVolumeImpl::Mount() {
    CheckInterrupted();
    if (vol_ != nullptr) return 0;
    if (tried_) return mountError_;
    tried_ = true;

    struct stat st;
    if (::stat(device_.c_str(), &st) != 0) return mountError_ = MountError(errno);
    // Held for the whole run: a second writer through this program is kept out, and a block
    // device that the kernel has mounted cannot be opened exclusively.
    int flags = O_RDONLY | O_CLOEXEC | (S_ISBLK(st.st_mode) ? O_EXCL : 0);
    lockFd_ = ::open(device_.c_str(), flags);
    if (lockFd_ < 0) return mountError_ = MountError(errno);
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return mountError_ = ERROR_SHARING_VIOLATION;

    unsigned long mounted = 0;
    if (ntfs_check_if_mounted(device_.c_str(), &mounted) == 0 && (mounted & NTFS_MF_MOUNTED)) {
        return mountError_ = ERROR_SHARING_VIOLATION;
    }
    vol_ = ntfs_mount(device_.c_str(), NTFS_MNT_NONE);
    if (vol_ == nullptr && ReadOnlyCause(errno)) {
        readOnly_ = true;
        vol_ = ntfs_mount(device_.c_str(), NTFS_MNT_RDONLY);
    }
    if (vol_ == nullptr) return mountError_ = MountError(errno);
    if (!readOnly_ && (vol_->flags & VOLUME_IS_DIRTY)) {
        // Marked dirty: a crash or another system left it unchecked. Read it, write nothing.
        ntfs_umount(vol_, static_cast<::BOOL>(0));
        readOnly_ = true;
        vol_ = ntfs_mount(device_.c_str(), NTFS_MNT_RDONLY);
        if (vol_ == nullptr) return mountError_ = MountError(errno);
    }
    if (!readOnly_) InstallInterruptHandlers();
    return 0;
}

// The device is what moves go through: a writable volume whose records and bitmap disagree is
// refused here, so nothing on it is ever moved, while its files can still be found.
DWORD NtfsVolumeImpl::OpenDevice() {
    if (DWORD error = Mount(); error != 0) return error;
    if (readOnly_) return 0;
    if (trust_ == Trust::Unknown) trust_ = ClustersAccountedFor(vol_, [this] { CheckInterrupted(); }) ? Trust::Trusted : Trust::Damaged;
    return trust_ == Trust::Trusted ? 0 : ERROR_DISK_CORRUPT;
}

void NtfsVolumeImpl::Release() {
    if (vol_ != nullptr) {
        Commit();
        for (auto& [mft, open] : inodes_) ntfs_inode_close(open.inode);
        inodes_.clear();
        ntfs_umount(vol_, static_cast<::BOOL>(0));
        vol_ = nullptr;
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

UINT NtfsVolumeImpl::DriveType() {
    struct stat st;
    if (::stat(device_.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
    if (S_ISBLK(st.st_mode)) {
        char path[128];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/removable", major(st.st_rdev), minor(st.st_rdev));
        std::ifstream in(path);
        int removable = 0;
        if (in >> removable && removable == 1) return DRIVE_REMOVABLE;
    }
    return DRIVE_FIXED;
}

ntfs_inode* NtfsVolumeImpl::AcquireInode(u64 mft) {
    auto it = inodes_.find(mft);
    if (it != inodes_.end()) {
        ++it->second.references;
        return it->second.inode;
    }
    ntfs_inode* ni = ntfs_inode_open(vol_, mft);
    if (ni == nullptr) return nullptr;
    inodes_[mft] = OpenInode{ni, 1};
    return ni;
}

void NtfsVolumeImpl::ReleaseInode(u64 mft) {
    auto it = inodes_.find(mft);
    if (it == inodes_.end()) return;
    if (--it->second.references == 0) {
        // Closing writes the record: its moves go to disk in order first.
        if (uncommitted_.count(mft) != 0) Commit();
        ntfs_inode_close(it->second.inode);
        inodes_.erase(it);
    }
}

u64 NtfsVolumeImpl::Lookup(const VolumePath& path, DWORD& error) {
    u64 current = FILE_root;
    for (std::size_t i = 0; i < path.size(); ++i) {
        ntfs_inode* dir = AcquireInode(current);
        if (dir == nullptr) {
            error = ERROR_FILE_CORRUPT;
            return 0;
        }
        bool isDir = (dir->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
        u64 next = static_cast<u64>(-1);
        if (isDir) {
            ntfschar* uname = nullptr;
            int ulen = ntfs_mbstoucs(path[i].c_str(), &uname);
            if (ulen > 0) {
                // Names compare as Windows compares them: without regard to letter case.
                bool sensitive = NVolCaseSensitive(vol_);
                NVolClearCaseSensitive(vol_);
                next = ntfs_inode_lookup_by_name(dir, uname, ulen);
                if (sensitive) NVolSetCaseSensitive(vol_);
            }
            std::free(uname);
        }
        ReleaseInode(current);
        if (!isDir || next == static_cast<u64>(-1)) {
            error = (i + 1 == path.size() && isDir) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return 0;
        }
        current = MREF(next);
    }
    error = 0;
    return current;
}

std::unique_ptr<DirReader> NtfsVolumeImpl::OpenDirectory(const VolumePath& dir, DWORD& error) {
    if ((error = Mount()) != 0) return nullptr;
    u64 mft = Lookup(dir, error);
    if (error != 0) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    ntfs_inode* ni = AcquireInode(mft);
    if (ni == nullptr || !(ni->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
        if (ni != nullptr) ReleaseInode(mft);
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::vector<RawEntry> raw;
    s64 pos = 0;
    int failed = ntfs_readdir(ni, &pos, &raw, CollectEntry);
    ReleaseInode(mft);
    if (failed != 0) {
        error = ERROR_FILE_CORRUPT;
        return nullptr;
    }
    std::vector<DirEntry> entries;
    entries.reserve(raw.size());
    for (const auto& r : raw) {
        DirEntry entry;
        entry.name = r.name;
        bool directory = r.type == NTFS_DT_DIR;
        if (ntfs_inode* child = AcquireInode(r.mref)) {
            DWORD flags = le32_to_cpu(child->flags);
            entry.attributes = flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE |
                                        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED);
            entry.size = static_cast<std::uint64_t>(child->data_size);
            directory = (child->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
            ReleaseInode(r.mref);
        }
        if (directory) entry.attributes |= FILE_ATTRIBUTE_DIRECTORY;
        entries.push_back(std::move(entry));
    }
    error = 0;
    return std::make_unique<NtfsDirReader>(std::move(entries));
}

std::unique_ptr<VolFile> NtfsVolumeImpl::OpenFile(const VolumePath& path, DWORD, DWORD, DWORD& error) {
    if ((error = Mount()) != 0) return nullptr;
    u64 mft = Lookup(path, error);
    if (error != 0) return nullptr;
    ntfs_inode* ni = AcquireInode(mft);
    if (ni == nullptr) {
        error = ERROR_FILE_CORRUPT;
        return nullptr;
    }
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
        ReleaseInode(mft);
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    error = 0;
    return std::make_unique<NtfsFile>(*this, mft, path);
}

NTSTATUS NtfsVolumeImpl::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    CheckInterrupted();
    auto& f = static_cast<NtfsFile&>(file);
    ntfs_inode* ni = Inode(f.mft);
    if (ni == nullptr) return STATUS_INVALID_HANDLE;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na == nullptr) return STATUS_END_OF_FILE;  // no data stream: nothing outside the record
    NTSTATUS status = STATUS_SUCCESS;
    runs.clear();
    if (!NAttrNonResident(na)) {
        status = STATUS_END_OF_FILE;
    } else if (ntfs_attr_map_whole_runlist(na) != 0) {
        status = STATUS_FILE_CORRUPT_ERROR;
    } else {
        for (const runlist_element* rl = na->rl; rl != nullptr && rl->length > 0; ++rl) {
            if (rl->lcn < LCN_HOLE) {
                status = STATUS_FILE_CORRUPT_ERROR;
                break;
            }
            runs.push_back({rl->vcn + rl->length, rl->lcn < 0 ? -1 : rl->lcn});
        }
        if (status == STATUS_SUCCESS && runs.empty()) status = STATUS_END_OF_FILE;
    }
    ntfs_attr_close(na);
    return status;
}

NTSTATUS NtfsVolumeImpl::QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) {
    CheckInterrupted();
    if (vol_ == nullptr) return STATUS_INVALID_HANDLE;
    if (!Commit()) return STATUS_IO_DEVICE_ERROR;  // the bitmap shows every move done
    chunk.startingLcn = startLcn;
    chunk.totalClusters = vol_->nr_clusters;
    if (startLcn >= vol_->nr_clusters) return STATUS_SUCCESS;
    std::int64_t bits = std::min(maxClusters, vol_->nr_clusters - startLcn);
    auto bytes = static_cast<std::size_t>(std::min<std::int64_t>((bits + 7) / 8, static_cast<std::int64_t>(chunk.capacity)));
    s64 got = ntfs_attr_pread(vol_->lcnbmp_na, startLcn / 8, static_cast<s64>(bytes), chunk.bits);
    if (got < 0) return STATUS_IO_DEVICE_ERROR;
    chunk.filled = static_cast<std::size_t>(got);
    // Bits past the volume's end read as in use.
    std::int64_t end = startLcn + bits;
    if (end == vol_->nr_clusters && (end % 8) != 0 && chunk.filled == bytes) {
        chunk.bits[bytes - 1] |= static_cast<std::uint8_t>(0xFF << (end % 8));
    }
    return STATUS_SUCCESS;
}

namespace {

// Calls test with each bit of [lcn, lcn + count) of the volume bitmap until it returns false.
// False when the bitmap cannot be read or a test fails.
template <typename Test>
bool EveryBit(ntfs_volume* vol, std::int64_t lcn, std::int64_t count, Test test) {
    if (lcn < 0 || count < 0 || lcn > vol->nr_clusters - count) return false;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(std::min<std::int64_t>(65536, count / 8 + 2)));
    for (std::int64_t at = lcn; at < lcn + count;) {
        std::int64_t firstByte = at / 8;
        std::int64_t lastByte = std::min((lcn + count - 1) / 8, firstByte + static_cast<std::int64_t>(bits.size()) - 1);
        s64 n = lastByte - firstByte + 1;
        if (ntfs_attr_pread(vol->lcnbmp_na, firstByte, n, bits.data()) != n) return false;
        for (std::int64_t bit = at; bit < lcn + count && bit / 8 <= lastByte; ++bit) {
            if (!test(((bits[static_cast<std::size_t>(bit / 8 - firstByte)] >> (bit % 8)) & 1) != 0)) return false;
        }
        at = (lastByte + 1) * 8;
    }
    return true;
}

}  // namespace

bool NtfsVolumeImpl::TargetFree(std::int64_t lcn, std::int64_t count) {
    return EveryBit(vol_, lcn, count, [](bool used) { return !used; });
}

bool NtfsVolumeImpl::AllInUse(std::int64_t lcn, std::int64_t count) {
    return EveryBit(vol_, lcn, count, [](bool used) { return used; });
}

NTSTATUS NtfsVolumeImpl::CopyClusters(std::int64_t from, std::int64_t to, std::int64_t count) {
    const std::int64_t perChunk = std::max<std::int64_t>(1, (std::int64_t{4} << 20) >> vol_->cluster_size_bits);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(perChunk) << vol_->cluster_size_bits);
    for (std::int64_t done = 0; done < count;) {
        std::int64_t n = std::min(perChunk, count - done);
        if (ntfs_cluster_read(vol_, from + done, n, buffer.data()) != n) return STATUS_IO_DEVICE_ERROR;
        if (ntfs_cluster_write(vol_, to + done, n, buffer.data()) != n) return STATUS_IO_DEVICE_ERROR;
        done += n;
    }
    return STATUS_SUCCESS;
}

// Through the descriptor held for the lock: it names the same image or device, and a data sync
// puts every block written so far on disk without also journalling the image's times.
bool NtfsVolumeImpl::Sync() { return ::fdatasync(lockFd_) == 0; }

// Drops the changes made to a record and its extents in memory, so that closing it writes nothing.
void ForgetChanges(ntfs_inode* ni) {
    NInoClearDirty(ni);
    NInoAttrListClearDirty(ni);
    NInoFileNameClearDirty(ni);
    for (s32 i = 0; i < ni->nr_extents; ++i) NInoClearDirty(ni->extent_nis[i]);
}

void NtfsVolumeImpl::Abandon() {
    for (u64 mft : uncommitted_) {
        if (ntfs_inode* ni = Inode(mft)) ForgetChanges(ni);
    }
    uncommitted_.clear();
    movedOff_.clear();
    trust_ = Trust::Damaged;
}

bool NtfsVolumeImpl::Commit() {
    if (uncommitted_.empty() && movedOff_.empty()) return true;
    if (!Sync()) {
        Abandon();  // the copies may not be on disk: no mapping may ever point at them
        return false;
    }
    bool written = true;
    for (u64 mft : uncommitted_) {
        ntfs_inode* ni = Inode(mft);
        if (ni == nullptr || ntfs_inode_sync(ni) != 0) written = false;
    }
    // Until the mappings are surely on disk the old clusters stay in use: leaking them is the
    // safe side.
    if (!written || !Sync()) {
        trust_ = Trust::Damaged;
        return false;
    }
    uncommitted_.clear();
    for (const ClusterRun& run : movedOff_) {
        if (ntfs_bitmap_clear_run(vol_->lcnbmp_na, run.lcn, run.length) == 0) vol_->free_clusters += run.length;
    }
    movedOff_.clear();
    return true;
}

// The new runlist: the allocated clusters of [vcn, end) placed one after another from lcn, holes
// kept, neighbours that continue one another joined. The pieces that moved are listed in moved
// as (old lcn, new lcn, length).
struct Piece {
    std::int64_t from, to, length;
};

std::vector<runlist_element> Remap(const runlist_element* rl, std::int64_t vcn, std::int64_t end, std::int64_t lcn,
                                   std::vector<Piece>& moved) {
    std::vector<runlist_element> out;
    auto add = [&](runlist_element e) {
        if (e.length <= 0) return;
        if (!out.empty()) {
            runlist_element& last = out.back();
            bool holes = last.lcn == LCN_HOLE && e.lcn == LCN_HOLE;
            bool continues = last.lcn >= 0 && e.lcn >= 0 && last.lcn + last.length == e.lcn;
            if (holes || continues) {
                last.length += e.length;
                return;
            }
        }
        out.push_back(e);
    };
    std::int64_t target = lcn;
    const runlist_element* e = rl;
    for (; e->length > 0; ++e) {
        std::int64_t runEnd = e->vcn + e->length;
        std::int64_t cutFrom = std::max<std::int64_t>(e->vcn, vcn);
        std::int64_t cutTo = std::min<std::int64_t>(runEnd, end);
        auto piece = [&](std::int64_t from, std::int64_t to) {
            return runlist_element{from, e->lcn < 0 ? e->lcn : e->lcn + (from - e->vcn), to - from};
        };
        if (cutFrom >= cutTo || e->lcn < 0) {
            add(*e);
            continue;
        }
        add(piece(e->vcn, cutFrom));
        runlist_element inside = piece(cutFrom, cutTo);
        moved.push_back({inside.lcn, target, inside.length});
        add(runlist_element{cutFrom, target, inside.length});
        target += inside.length;
        add(piece(cutTo, runEnd));
    }
    out.push_back(*e);  // the terminator
    return out;
}

runlist_element* LibraryRunlist(const std::vector<runlist_element>& rl) {
    // The library's runlist helpers reallocate in 4 KiB steps and assume that rounding.
    std::size_t bytes = (rl.size() * sizeof(runlist_element) + 4095) & ~std::size_t{4095};
    auto* out = static_cast<runlist_element*>(ntfs_malloc(bytes));
    if (out != nullptr) std::memcpy(out, rl.data(), rl.size() * sizeof(runlist_element));
    return out;
}

NTSTATUS NtfsVolumeImpl::MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
    CheckInterrupted();
    auto& f = static_cast<NtfsFile&>(file);
    if (readOnly_) return STATUS_MEDIA_WRITE_PROTECTED;
    if (trust_ != Trust::Trusted) return STATUS_DISK_CORRUPT_ERROR;  // never written unchecked
    // Metadata files stay where the file system put them.
    bool inExtend = !f.path.empty() && strcasecmp(f.path.front().c_str(), "$Extend") == 0;
    if (f.mft < FILE_first_user || inExtend) return STATUS_ACCESS_DENIED;
    ntfs_inode* ni = Inode(f.mft);
    if (ni == nullptr) return STATUS_INVALID_HANDLE;
    if (count == 0) return STATUS_SUCCESS;

    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na == nullptr) return STATUS_INVALID_PARAMETER;
    struct AttrCloser {
        ntfs_attr* na;
        ~AttrCloser() { ntfs_attr_close(na); }
    } closer{na};
    if (!NAttrNonResident(na)) return STATUS_INVALID_PARAMETER;
    if (ntfs_attr_map_whole_runlist(na) != 0) return STATUS_FILE_CORRUPT_ERROR;
    std::int64_t end = vcn + count;
    std::int64_t last = 0;
    for (const runlist_element* rl = na->rl; rl->length > 0; ++rl) {
        if (rl->lcn < LCN_HOLE) return STATUS_FILE_CORRUPT_ERROR;
        last = rl->vcn + rl->length;
    }
    if (end > last) return STATUS_INVALID_PARAMETER;
    // Sparse and compressed files move in whole compression units.
    if (na->data_flags & (ATTR_IS_COMPRESSED | ATTR_IS_SPARSE)) {
        const std::int64_t unit = 16;
        if (vcn % unit != 0 || (end % unit != 0 && end != last)) return STATUS_INVALID_PARAMETER;
    }

    std::vector<Piece> moved;
    std::vector<runlist_element> updated = Remap(na->rl, vcn, end, lcn, moved);
    std::int64_t allocated = 0;
    for (const auto& p : moved) allocated += p.length;
    if (allocated == 0) return STATUS_SUCCESS;
    // Another file's moves are committed before this one's begin.
    if (!uncommitted_.empty() && uncommitted_.count(f.mft) == 0 && !Commit()) return STATUS_IO_DEVICE_ERROR;
    // Clusters an earlier move left count as free, as they are once its mapping is on disk.
    const bool ontoMovedOff = std::any_of(movedOff_.begin(), movedOff_.end(), [&](const ClusterRun& run) {
        return run.lcn < lcn + allocated && lcn < run.lcn + run.length;
    });
    if (ontoMovedOff && !Commit()) return STATUS_IO_DEVICE_ERROR;
    if (!TargetFree(lcn, allocated)) return STATUS_ALREADY_COMMITTED;
    // The clusters freed at the end must be the file's own, marked in use.
    for (const auto& p : moved) {
        if (!AllInUse(p.from, p.length)) return STATUS_DISK_CORRUPT_ERROR;
    }

    // 1. Claim the target, 2. copy the data there. Both reach the disk at the commit, before the
    // mapping that points there.
    if (ntfs_bitmap_set_run(vol_->lcnbmp_na, lcn, allocated) != 0) return STATUS_IO_DEVICE_ERROR;
    vol_->free_clusters -= allocated;
    auto unclaim = [&] {
        ntfs_bitmap_clear_run(vol_->lcnbmp_na, lcn, allocated);
        vol_->free_clusters += allocated;
    };
    for (const auto& p : moved) {
        if (NTSTATUS copied = CopyClusters(p.from, p.to, p.length); copied != STATUS_SUCCESS) {
            unclaim();
            return copied;
        }
    }

    // 3. Point the file at the copy, in memory only until the commit.
    runlist_element* fresh = LibraryRunlist(updated);
    if (fresh == nullptr) {
        unclaim();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    runlist_element* old = na->rl;
    na->rl = fresh;
    if (ntfs_attr_update_mapping_pairs(na, 0) != 0) {
        // Put the old mapping back: the old clusters still hold the data, and the target is then
        // referred to by nothing, in memory or on disk.
        na->rl = old;
        std::free(fresh);
        if (ntfs_attr_update_mapping_pairs(na, 0) == 0) {
            unclaim();
        } else {
            // The record in memory can no longer be trusted: none of its changes may reach the
            // disk, where the last committed mapping stands.
            ForgetChanges(ni);
            Abandon();
        }
        return STATUS_IO_DEVICE_ERROR;
    }
    std::free(old);

    // 4. At the commit, once the mapping is on disk, the old clusters go back.
    uncommitted_.insert(f.mft);
    for (const auto& p : moved) movedOff_.push_back({p.from, p.length});
    return STATUS_SUCCESS;
}

}  // namespace

std::shared_ptr<Volume> MakeNtfsVolume(const std::string& devicePath) {
    return std::make_shared<NtfsVolumeImpl>(devicePath);
}

}  // namespace dos
