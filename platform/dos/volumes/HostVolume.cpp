#include "platform/dos/volumes/HostVolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fsmap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/dos/Dos.h"
#include "platform/dos/Interrupt.h"
#include "platform/dos/volumes/PseudoMounts.h"

namespace dos {

using namespace plat;

namespace {

// Characters a Linux name may hold but a DOS name may not are shown as the private-use code
// points U+F000 + character (as Wine shows them), and mapped back when the name is opened.
bool ForbiddenInDosName(char c) { return std::strchr("\\:*?\"<>|", c) != nullptr && c != '\0'; }

std::string DosNameOf(const std::string& hostName) {
    std::string out;
    out.reserve(hostName.size());
    for (char c : hostName) {
        if (!ForbiddenInDosName(c)) {
            out.push_back(c);
            continue;
        }
        unsigned code = 0xF000u + static_cast<unsigned char>(c);
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return out;
}

std::string HostNameOf(const std::string& dosName) {
    // Every stand-in character begins with the byte 0xEF; a name without one is taken as it is.
    if (dosName.find('\xEF') == std::string::npos) return dosName;
    std::string out;
    out.reserve(dosName.size());
    for (std::size_t i = 0; i < dosName.size(); ++i) {
        if (i + 2 < dosName.size() && static_cast<unsigned char>(dosName[i]) == 0xEF) {
            unsigned code = 0xF000u | ((static_cast<unsigned char>(dosName[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(dosName[i + 2]) & 0x3Fu);
            char c = static_cast<char>(code - 0xF000u);
            if ((static_cast<unsigned char>(dosName[i + 1]) & 0xC0) == 0x80 && code < 0xF080 && ForbiddenInDosName(c)) {
                out.push_back(c);
                i += 2;
                continue;
            }
        }
        out.push_back(dosName[i]);
    }
    return out;
}

// Paths longer than Linux's own limit end the search or open that meets them; this also bounds
// the walk through a directory link that loops.
constexpr std::size_t kMaxHostPath = 4095;

}  // namespace

// Reads a directory of the host. While it is open, files of the directory are opened relative to
// its descriptor; a listing read to its end is kept for the search that follows it (the walk
// searches every directory twice: for files, then for subdirectories).
class HostVolume::Reader : public DirReader {
public:
    Reader(HostVolume& volume, DIR* dir, std::string path, DirectoryId id)
        : volume_(volume), dir_(dir), path_(std::move(path)), id_(id), pseudoMounts_(PseudoMountsIn(id)) {
        volume_.openDirs_[path_] = ::dirfd(dir_);
    }
    ~Reader() override {
        auto it = volume_.openDirs_.find(path_);
        if (it != volume_.openDirs_.end() && it->second == ::dirfd(dir_)) volume_.openDirs_.erase(it);
        ::closedir(dir_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Next(DirEntry& entry) override {
        while (dirent* d = ::readdir(dir_)) {
            if (ReadEntry(d, entry)) {
                seen_.push_back(entry);
                return true;
            }
        }
        volume_.lastListing_ = Listing{path_, id_, std::move(seen_)};
        return false;
    }
    bool Identity(DirectoryId& id) const override {
        id = id_;
        return true;
    }

private:
    bool ReadEntry(dirent* d, DirEntry& entry) {
        std::string name = d->d_name;
        if (name == "." || name == "..") return false;
        bool directory = d->d_type == DT_DIR;
        bool pseudo = directory && pseudoMounts_ != nullptr && pseudoMounts_->count(name) != 0;
        std::uint64_t size = 0;
        if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
            // A link is what it points to; a link to nothing names no file.
            struct stat st;
            if (::fstatat(::dirfd(dir_), d->d_name, &st, 0) != 0) return false;
            directory = S_ISDIR(st.st_mode);
            pseudo = directory && IsPseudoDevice(st.st_dev);
            size = static_cast<std::uint64_t>(st.st_size);
        }
        entry.name = DosNameOf(name);
        entry.size = size;
        entry.attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (d->d_type == DT_LNK) entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        if (entry.name[0] == '.') entry.attributes |= FILE_ATTRIBUTE_HIDDEN;  // as Wine shows dot files
        if (pseudo) entry.attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        return true;
    }

    HostVolume& volume_;
    DIR* dir_;
    std::string path_;
    DirectoryId id_;
    const std::unordered_set<std::string>* pseudoMounts_;  // entries that are pseudo file systems
    std::vector<DirEntry> seen_;
};

namespace {

// A listing read before, handed out again.
class ListingReader : public DirReader {
public:
    ListingReader(std::vector<DirEntry> entries, DirectoryId id) : entries_(std::move(entries)), id_(id) {}
    bool Next(DirEntry& entry) override {
        if (index_ >= entries_.size()) return false;
        entry = std::move(entries_[index_++]);
        return true;
    }
    bool Identity(DirectoryId& id) const override {
        id = id_;
        return true;
    }

private:
    std::vector<DirEntry> entries_;
    DirectoryId id_;
    std::size_t index_ = 0;
};

class HostFile : public VolFile {
public:
    HostFile(int descriptor, const struct stat& status) : fd(descriptor), st(status) {}
    ~HostFile() override { ::close(fd); }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    DWORD Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) override {
        done = 0;
        if (!S_ISREG(st.st_mode)) return ReadStream(buffer, size, done);
        while (done < size) {
            char* into = static_cast<char*>(buffer) + done;
            ssize_t n = ::pread(fd, into, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return ErrorFromErrno(errno);
            }
            if (n == 0) break;
            done += static_cast<DWORD>(n);
        }
        return 0;
    }
    int fd;
    struct stat st;

private:
    // A FIFO, a pipe or a terminal is read as a pipe: what one read gives, after waiting for it.
    // The descriptor does not block, so the wait is where a signal ends the run; and a FIFO whose
    // writer has not opened it yet is waited for, not taken for an empty one (its poll reports
    // an end only once a writer has come and gone).
    DWORD ReadStream(void* buffer, DWORD size, DWORD& done) {
        for (;;) {
            if (!WaitReadable(fd)) return ErrorFromErrno(errno);
            ssize_t n = ::read(fd, buffer, size);
            if (n >= 0) {
                done = static_cast<DWORD>(n);
                return 0;
            }
            if (errno != EAGAIN && errno != EINTR) return ErrorFromErrno(errno);
        }
    }
};

// Sharing: without FILE_SHARE_WRITE the open must fail while anyone holds the file open for
// writing. A read lease can be taken only when no such descriptor exists, so trying one (and
// giving it back at once) tells. Where leases are not available the check is skipped.
DWORD CheckNoWriters(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        return errno == EAGAIN ? ERROR_SHARING_VIOLATION : 0;
    }
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
}

}  // namespace

std::string HostVolume::HostPath(const VolumePath& path) const { return HostPath(path, path.size()); }

std::string HostVolume::HostPath(const VolumePath& path, std::size_t levels) const {
    std::string out = root_ == "/" ? "" : root_;
    for (std::size_t i = 0; i < levels; ++i) {
        out.push_back('/');
        out += HostNameOf(path[i]);
    }
    return out.empty() ? "/" : out;
}

UINT HostVolume::DriveType() {
    if (driveType_ != kUnknownType) return driveType_;
    driveType_ = ReadDriveType();
    return driveType_;
}

UINT HostVolume::ReadDriveType() {
    struct statfs fs;
    if (::statfs(root_.c_str(), &fs) != 0) return DRIVE_NO_ROOT_DIR;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
        return DRIVE_REMOTE;
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
        return DRIVE_RAMDISK;
    case 0x9660:      // ISO 9660
    case 0x15013346:  // UDF
        return DRIVE_CDROM;
    default: return DRIVE_FIXED;
    }
}

std::unique_ptr<DirReader> HostVolume::OpenDirectory(const VolumePath& dir, DWORD& error) {
    std::string path = HostPath(dir);
    if (path.size() > kMaxHostPath) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    if (lastListing_ && lastListing_->path == path) {
        auto entries = std::move(lastListing_->entries);
        DirectoryId id = lastListing_->id;
        lastListing_.reset();
        error = 0;
        return std::make_unique<ListingReader>(std::move(entries), id);
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(::dirfd(d), &st) != 0) {
        error = ErrorFromErrno(errno);
        ::closedir(d);
        return nullptr;
    }
    error = 0;
    return std::make_unique<Reader>(*this, d, path, DirectoryId{st.st_dev, st.st_ino});
}

int HostVolume::OpenInDirectory(const std::string& dirPath, const std::string& name, int flags) {
    // Files are mostly opened one directory at a time: keep that directory open and look up only
    // the last component, instead of walking the whole path again for every file.
    if (auto open = openDirs_.find(dirPath); open != openDirs_.end()) return ::openat(open->second, name.c_str(), flags);
    if (dirFd_ < 0 || dirPath != dirFdPath_) {
        if (dirFd_ >= 0) ::close(dirFd_);
        dirFd_ = ::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        dirFdPath_ = dirFd_ >= 0 ? dirPath : std::string();
        if (dirFd_ < 0) return -1;
    }
    return ::openat(dirFd_, name.c_str(), flags);
}

HostVolume::~HostVolume() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::unique_ptr<VolFile> HostVolume::OpenFile(const VolumePath& path, DWORD /*access*/, DWORD share, DWORD& error) {
    std::string parent = HostPath(path, path.size() - 1);
    std::string name = HostNameOf(path.back());
    if ((parent == "/" ? 0 : parent.size()) + 1 + name.size() > kMaxHostPath) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = OpenInDirectory(parent, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && (errno == ENXIO || errno == ENODEV)) {
        // A socket, or a device without a driver, cannot be opened for reading; it holds no data
        // of a disk either. Such a file opens as a name only: it has no clusters, as a FIFO or a
        // device has none, and a walk that meets one goes on.
        fd = OpenInDirectory(parent, name, O_PATH | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            struct stat st;
            error = (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND
                                                                               : ERROR_PATH_NOT_FOUND;
        } else if (err == ENOTDIR) {
            error = ERROR_PATH_NOT_FOUND;
        } else {
            error = ErrorFromErrno(err);
        }
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = ERROR_ACCESS_DENIED;  // a directory is not opened as a file
        return nullptr;
    }
    if ((share & FILE_SHARE_WRITE) == 0 && S_ISREG(st.st_mode)) {
        if (DWORD refused = CheckNoWriters(fd); refused != 0) {
            ::close(fd);
            error = refused;
            return nullptr;
        }
    }
    error = 0;
    return std::make_unique<HostFile>(fd, st);
}

DWORD HostVolume::OpenDevice() {
    if (deviceChecked_) return 0;
    struct statfs fs;
    if (::statfs(root_.c_str(), &fs) != 0) return ErrorFromErrno(errno);
    deviceChecked_ = true;
    return 0;
}

std::int64_t HostVolume::ClusterSize(int fd, dev_t device) {
    auto it = clusterSizes_.find(device);
    if (it != clusterSizes_.end()) return it->second;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0) return 0;
    return clusterSizes_[device] = static_cast<std::int64_t>(fs.f_bsize);
}

NTSTATUS HostVolume::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    auto& host = static_cast<HostFile&>(file);
    if (!S_ISREG(host.st.st_mode)) return STATUS_INVALID_DEVICE_REQUEST;
    const std::int64_t cluster = ClusterSize(host.fd, host.st.st_dev);
    if (cluster <= 0) return STATUS_INVALID_DEVICE_REQUEST;
    runs.clear();
    // Extents that have no address yet (delayed allocation) get one when the data is flushed:
    // ask again with a flush, as filefrag -s does, only when such an extent shows up.
    bool unplaced = false;
    if (NTSTATUS status = MapExtents(host.fd, cluster, 0, runs, unplaced); status != STATUS_SUCCESS) return status;
    if (unplaced) {
        runs.clear();
        if (NTSTATUS status = MapExtents(host.fd, cluster, FIEMAP_FLAG_SYNC, runs, unplaced); status != STATUS_SUCCESS) {
            return status;
        }
    }
    if (runs.empty()) return STATUS_END_OF_FILE;
    // A hole up to the end of the file belongs to the map, as on a sparse NTFS file.
    std::int64_t sizeClusters = (static_cast<std::int64_t>(host.st.st_size) + cluster - 1) / cluster;
    if (sizeClusters > runs.back().nextVcn) runs.push_back({sizeClusters, -1});
    return STATUS_SUCCESS;
}

NTSTATUS HostVolume::MapExtents(int fd, std::int64_t cluster, std::uint32_t flags, std::vector<RetrievalRun>& runs,
                                bool& unplaced) {
    if (fiemapBuffer_.empty()) fiemapBuffer_.resize(sizeof(fiemap) + kFiemapBatch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(fiemapBuffer_.data());
    std::int64_t vcn = 0;  // next VCN not yet described
    std::uint64_t start = 0;
    for (bool last = false; !last;) {
        std::memset(map, 0, sizeof(fiemap));
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = flags;
        map->fm_extent_count = kFiemapBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return STATUS_INVALID_DEVICE_REQUEST;
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) unplaced = true;
            // Data kept inside the inode or packed with other files has no clusters of its own.
            if (e.fe_flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_UNKNOWN)) continue;
            std::int64_t from = static_cast<std::int64_t>(e.fe_logical) / cluster;
            std::int64_t to = static_cast<std::int64_t>((e.fe_logical + e.fe_length + cluster - 1) / cluster);
            if (to <= vcn) continue;
            if (from < vcn) from = vcn;
            if (from > vcn) runs.push_back({from, -1});  // a hole before this extent
            std::int64_t lcn = static_cast<std::int64_t>(e.fe_physical) / cluster +
                               (from - static_cast<std::int64_t>(e.fe_logical) / cluster);
            runs.push_back({to, lcn});
            vcn = to;
        }
    }
    return STATUS_SUCCESS;
}

namespace {

// Free space of a mounted file system from its reverse-mapping records (ext4 and XFS answer
// without privilege): every byte range owned by "free" within [from, to), in bytes.
class FreeSpaceMap {
public:
    explicit FreeSpaceMap(int fd) : fd_(fd), buffer_(fsmap_sizeof(kRecords)) {}

    // Calls visit(physical, length) for each free range; false when the file system has no map.
    template <typename Visit>
    bool ForEachFree(std::uint64_t from, std::uint64_t to, std::uint32_t device, Visit visit) {
        auto* head = reinterpret_cast<fsmap_head*>(buffer_.data());
        std::memset(head, 0, sizeof(fsmap_head));
        head->fmh_count = kRecords;
        head->fmh_keys[0].fmr_physical = from;
        head->fmh_keys[1].fmr_device = ~0u;
        head->fmh_keys[1].fmr_flags = ~0u;
        head->fmh_keys[1].fmr_physical = to - 1;
        head->fmh_keys[1].fmr_owner = ~0ull;
        head->fmh_keys[1].fmr_offset = ~0ull;
        for (;;) {
            if (::ioctl(fd_, FS_IOC_GETFSMAP, head) != 0) return false;
            if (head->fmh_entries == 0) return true;
            for (std::uint32_t i = 0; i < head->fmh_entries; ++i) {
                const fsmap& rec = head->fmh_recs[i];
                bool sameDevice = !(head->fmh_oflags & FMH_OF_DEV_T) || rec.fmr_device == device;
                if (sameDevice && (rec.fmr_flags & FMR_OF_SPECIAL_OWNER) && rec.fmr_owner == FMR_OWN_FREE) {
                    visit(rec.fmr_physical, rec.fmr_length);
                }
            }
            const fsmap& last = head->fmh_recs[head->fmh_entries - 1];
            if (last.fmr_flags & FMR_OF_LAST) return true;
            head->fmh_keys[0] = last;
        }
    }

private:
    static constexpr unsigned kRecords = 256;
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// Size of the block device under a file system, in bytes; 0 when it cannot be told.
std::uint64_t DeviceBytes(dev_t device) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/size", major(device), minor(device));
    std::ifstream in(path);
    std::uint64_t sectors = 0;
    return (in >> sectors) ? sectors * 512 : 0;
}

}  // namespace

NTSTATUS HostVolume::QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return STATUS_INVALID_DEVICE_REQUEST;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    struct statfs fs;
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0) return STATUS_INVALID_DEVICE_REQUEST;
    const std::uint64_t cluster = static_cast<std::uint64_t>(fs.f_bsize);
    std::uint64_t bytes = DeviceBytes(st.st_dev);
    if (bytes == 0) bytes = static_cast<std::uint64_t>(fs.f_blocks) * cluster;
    const std::int64_t total = static_cast<std::int64_t>(bytes / cluster);
    chunk.startingLcn = startLcn;
    chunk.totalClusters = total;
    if (startLcn >= total) return STATUS_SUCCESS;
    const std::int64_t bits = std::min(maxClusters, total - startLcn);
    const std::size_t size = std::min(static_cast<std::size_t>((bits + 7) / 8), chunk.capacity);
    std::memset(chunk.bits, 0xFF, size);
    const std::int64_t end = startLcn + static_cast<std::int64_t>(size) * 8;
    FreeSpaceMap map(fd);
    bool answered = map.ForEachFree(
        static_cast<std::uint64_t>(startLcn) * cluster, static_cast<std::uint64_t>(end) * cluster,
        static_cast<std::uint32_t>(st.st_dev), [&](std::uint64_t physical, std::uint64_t length) {
            // Only clusters wholly free count as free.
            std::int64_t first = static_cast<std::int64_t>((physical + cluster - 1) / cluster);
            std::int64_t last = static_cast<std::int64_t>((physical + length) / cluster);
            for (std::int64_t lcn = std::max(first, startLcn); lcn < std::min(last, end); ++lcn) {
                std::int64_t bit = lcn - startLcn;
                chunk.bits[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
            }
        });
    if (!answered) return STATUS_INVALID_DEVICE_REQUEST;  // this file system offers no free-space map
    chunk.filled = size;
    return STATUS_SUCCESS;
}

// A mounted Linux file system offers no way to place a file's blocks at a chosen address.
NTSTATUS HostVolume::MoveFile(VolFile&, std::int64_t, std::int64_t, std::uint32_t) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace dos
