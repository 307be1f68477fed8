#include "platform/dos/volumes/HostVolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dos/Dos.h"

namespace dos {

using namespace plat;

namespace {

// Paths longer than Linux's own limit end the search or open that meets them; this also bounds
// the walk through a directory link that loops.
constexpr std::size_t kMaxHostPath = 4095;

class HostDirReader : public DirReader {
public:
    HostDirReader(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
    ~HostDirReader() override { ::closedir(dir_); }
    HostDirReader(const HostDirReader&) = delete;
    HostDirReader& operator=(const HostDirReader&) = delete;

    bool Next(DirEntry& entry) override {
        while (dirent* d = ::readdir(dir_)) {
            std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            bool directory = d->d_type == DT_DIR;
            std::uint64_t size = 0;
            if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK || d->d_type == DT_REG) {
                struct stat st;
                if (::fstatat(::dirfd(dir_), d->d_name, &st, 0) == 0) {
                    directory = S_ISDIR(st.st_mode);
                    size = static_cast<std::uint64_t>(st.st_size);
                }
            }
            entry.name = std::move(name);
            entry.size = size;
            entry.attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
            if (d->d_type == DT_LNK) entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            if (entry.name[0] == '.') entry.attributes |= FILE_ATTRIBUTE_HIDDEN;  // as Wine shows dot files
            return true;
        }
        return false;
    }

private:
    DIR* dir_;
    std::string path_;
};

class HostFile : public VolFile {
public:
    explicit HostFile(int descriptor) : fd(descriptor) {}
    ~HostFile() override { ::close(fd); }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    DWORD Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) override {
        done = 0;
        while (done < size) {
            char* into = static_cast<char*>(buffer) + done;
            ssize_t n = seekable_ ? ::pread(fd, into, size - done, static_cast<off_t>(offset + done))
                                  : ::read(fd, into, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ESPIPE && seekable_) {  // a pipe: read it in order
                    seekable_ = false;
                    continue;
                }
                return ErrorFromErrno(errno);
            }
            if (n == 0) break;
            done += static_cast<DWORD>(n);
        }
        return 0;
    }
    int fd;

private:
    bool seekable_ = true;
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

std::string HostVolume::HostPath(const VolumePath& path) const {
    std::string out = root_ == "/" ? "" : root_;
    for (const auto& part : path) out += "/" + part;
    return out.empty() ? "/" : out;
}

UINT HostVolume::DriveType() {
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
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        return nullptr;
    }
    error = 0;
    return std::make_unique<HostDirReader>(d, path);
}

std::unique_ptr<VolFile> HostVolume::OpenFile(const VolumePath& path, DWORD /*access*/, DWORD share, DWORD& error) {
    std::string host = HostPath(path);
    if (host.size() > kMaxHostPath) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            struct stat st;
            std::string parent = HostPath(VolumePath(path.begin(), path.end() - 1));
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
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((share & FILE_SHARE_WRITE) == 0 && S_ISREG(st.st_mode)) {
        if (DWORD refused = CheckNoWriters(fd); refused != 0) {
            ::close(fd);
            error = refused;
            return nullptr;
        }
    }
    error = 0;
    return std::make_unique<HostFile>(fd);
}

DWORD HostVolume::OpenDevice() {
    struct statfs fs;
    if (::statfs(root_.c_str(), &fs) != 0) return ErrorFromErrno(errno);
    return 0;
}

NTSTATUS HostVolume::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    int fd = static_cast<HostFile&>(file).fd;
    struct stat st;
    struct statfs fs;
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (!S_ISREG(st.st_mode)) return STATUS_INVALID_DEVICE_REQUEST;
    const std::int64_t cluster = fs.f_bsize > 0 ? static_cast<std::int64_t>(fs.f_bsize) : 4096;

    constexpr unsigned kBatch = 512;
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    runs.clear();
    std::int64_t vcn = 0;  // next VCN not yet described
    std::uint64_t start = 0;
    bool last = false;
    bool first = true;
    while (!last) {
        std::memset(buffer.data(), 0, buffer.size());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        // The first call flushes delayed allocation so every extent has its address.
        map->fm_flags = first ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kBatch;
        first = false;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return STATUS_INVALID_DEVICE_REQUEST;
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            start = e.fe_logical + e.fe_length;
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
    if (runs.empty()) return STATUS_END_OF_FILE;
    // A hole up to the end of the file belongs to the map, as on a sparse NTFS file.
    std::int64_t sizeClusters = (static_cast<std::int64_t>(st.st_size) + cluster - 1) / cluster;
    if (sizeClusters > vcn) runs.push_back({sizeClusters, -1});
    return STATUS_SUCCESS;
}

NTSTATUS HostVolume::QueryBitmap(std::int64_t, std::int64_t, BitmapChunk&) { return STATUS_INVALID_DEVICE_REQUEST; }

// A mounted Linux file system offers no way to place a file's blocks at a chosen address.
NTSTATUS HostVolume::MoveFile(VolFile&, std::int64_t, std::int64_t, std::uint32_t) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace dos
