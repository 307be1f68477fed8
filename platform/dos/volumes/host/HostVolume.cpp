// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/host/HostVolume.h"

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
#include "platform/dos/UniqueFd.h"
#include "platform/dos/volumes/host/HostDirectory.h"
#include "platform/dos/volumes/host/HostFile.h"
#include "platform/dos/volumes/host/HostNames.h"

namespace dos {

using namespace plat;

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
    const std::string path = HostPath(dir);
    return HostDirectory::Open(AT_FDCWD, path.c_str(), path.size(), error);
}

std::unique_ptr<VolFile> HostVolume::OpenFile(const VolumePath& path, DWORD /*access*/, DWORD share, DWORD& error) {
    const std::string host = HostPath(path);
    if (host.size() > kMaxHostPath) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    auto file = HostFile::Open(AT_FDCWD, host.c_str(), share, nullptr, error);
    if (!file && error == ERROR_FILE_NOT_FOUND) {
        const std::string parent = HostPath(path, path.size() - 1);
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) error = ERROR_PATH_NOT_FOUND;
    }
    return file;
}

DWORD HostVolume::OpenDevice() {
    if (deviceChecked_) return 0;
    struct statfs fs;
    if (::statfs(root_.c_str(), &fs) != 0) return ErrorFromErrno(errno);
    deviceChecked_ = true;
    return 0;
}

std::int64_t HostVolume::ClusterSize(int fd, dev_t device) {
    if (lastClusterSize_ > 0 && device == lastDevice_) return lastClusterSize_;
    auto it = clusterSizes_.find(device);
    if (it == clusterSizes_.end()) {
        struct statfs fs;
        if (::fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0) return 0;
        it = clusterSizes_.emplace(device, static_cast<std::int64_t>(fs.f_bsize)).first;
    }
    lastDevice_ = device;
    lastClusterSize_ = it->second;
    return lastClusterSize_;
}

NTSTATUS HostVolume::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    auto& host = static_cast<HostFile&>(file);
    if (!host.Regular()) return STATUS_INVALID_DEVICE_REQUEST;
    const std::int64_t cluster = ClusterSize(host.Descriptor(), host.Device());
    if (cluster <= 0) return STATUS_INVALID_DEVICE_REQUEST;
    runs.clear();
    // Extents that have no address yet (delayed allocation) get one when the data is flushed:
    // ask again with a flush, as filefrag -s does, only when such an extent shows up.
    bool unplaced = false;
    if (NTSTATUS status = MapExtents(host.Descriptor(), cluster, 0, runs, unplaced); status != STATUS_SUCCESS) {
        return status;
    }
    if (unplaced) {
        runs.clear();
        if (NTSTATUS status = MapExtents(host.Descriptor(), cluster, FIEMAP_FLAG_SYNC, runs, unplaced);
            status != STATUS_SUCCESS) {
            return status;
        }
    }
    // The map ends with the last extent: a Linux file system keeps no map of the range past it
    // (where NTFS lists a sparse run), and asking the file's size for it would cost every file a
    // system call that changes no fragment count.
    return runs.empty() ? STATUS_END_OF_FILE : STATUS_SUCCESS;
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
    UniqueFd owned(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!owned) return STATUS_INVALID_DEVICE_REQUEST;
    const int fd = owned.Get();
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
