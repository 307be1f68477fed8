// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsMount.h"

#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dos/volumes/devices/CachedDevice.h"
#include "platform/dos/volumes/ntfs/NtfsHandles.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

// What libntfs-3g's device operations work on: the device, a file position for the few calls
// that seek, and whether the device has been given up.
struct NtfsMount::Channel {
    BlockDevice* device;
    s64 position = 0;
    bool givenUp = false;
};

namespace {

using Channel = NtfsMount::Channel;

Channel& ChannelOf(struct ntfs_device* dev) { return *static_cast<Channel*>(dev->d_private); }

int DeviceOpen(struct ntfs_device* dev, int flags) {
    Channel& channel = ChannelOf(dev);
    const bool forWriting = (flags & O_ACCMODE) != O_RDONLY;
    if (forWriting && (!channel.device->Writable() || channel.givenUp)) {
        errno = EROFS;
        return -1;
    }
    if (NDevOpen(dev)) {
        errno = EBUSY;
        return -1;
    }
    NDevSetOpen(dev);
    if (!forWriting) NDevSetReadOnly(dev);
    if (channel.device->IsBlockDevice()) NDevSetBlock(dev);
    channel.position = 0;
    return 0;
}

// The device stays open: it belongs to the mount, which holds it for the run.
int DeviceClose(struct ntfs_device* dev) {
    NDevClearOpen(dev);
    return 0;
}

s64 DeviceSeek(struct ntfs_device* dev, s64 offset, int whence) {
    Channel& channel = ChannelOf(dev);
    s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? channel.position : channel.device->Size();
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    s64 target = base + offset;
    if (target < 0 || target > channel.device->Size()) {
        errno = EINVAL;
        return -1;
    }
    channel.position = target;
    return target;
}

s64 DevicePread(struct ntfs_device* dev, void* buffer, s64 count, s64 offset) {
    Channel& channel = ChannelOf(dev);
    count = std::min(count, std::max<s64>(0, channel.device->Size() - offset));
    return channel.device->Read(buffer, count, offset);
}

s64 DevicePwrite(struct ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
    Channel& channel = ChannelOf(dev);
    if (NDevReadOnly(dev) || channel.givenUp) {
        errno = channel.givenUp ? EIO : EROFS;
        return -1;
    }
    NDevSetDirty(dev);
    return channel.device->Write(buffer, count, offset);
}

s64 DeviceRead(struct ntfs_device* dev, void* buffer, s64 count) {
    s64 done = DevicePread(dev, buffer, count, ChannelOf(dev).position);
    if (done > 0) ChannelOf(dev).position += done;
    return done;
}

s64 DeviceWrite(struct ntfs_device* dev, const void* buffer, s64 count) {
    s64 done = DevicePwrite(dev, buffer, count, ChannelOf(dev).position);
    if (done > 0) ChannelOf(dev).position += done;
    return done;
}

int DeviceSync(struct ntfs_device* dev) {
    Channel& channel = ChannelOf(dev);
    if (channel.givenUp) {
        errno = EIO;
        return -1;
    }
    if (NDevReadOnly(dev)) return 0;
    if (!channel.device->Barrier()) {
        errno = EIO;
        return -1;
    }
    NDevClearDirty(dev);
    return 0;
}

int DeviceStat(struct ntfs_device* dev, struct stat* st) {
    Channel& channel = ChannelOf(dev);
    std::memset(st, 0, sizeof *st);
    st->st_mode = channel.device->IsBlockDevice() ? S_IFBLK : S_IFREG;
    st->st_size = channel.device->Size();
    return 0;
}

int DeviceIoctl(struct ntfs_device* dev, unsigned long request, void* argument) {
    if (request == BLKGETSIZE64) {
        *static_cast<u64*>(argument) = static_cast<u64>(ChannelOf(dev).device->Size());
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

struct ntfs_device_operations deviceOperations = {
    DeviceOpen, DeviceClose, DeviceSeek, DeviceRead, DeviceWrite,
    DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl,
};

// The journal check of libntfs-3g's own read-write mount, which it makes only when it may also
// change the volume: clean means no changes wait in $LogFile, and no metadata is kept cached by a
// Windows that hibernated or shut down for a fast start-up (restart page version 2.0).
bool JournalClean(ntfs_volume* vol) {
    InodeHandle ni(ntfs_inode_open(vol, FILE_LogFile));
    if (!ni) return false;
    AttrHandle na(ntfs_attr_open(ni.Get(), AT_DATA, AT_UNNAMED, 0));
    if (!na) return false;
    RESTART_PAGE_HEADER* page = nullptr;
    bool clean = ntfs_check_logfile(na.Get(), &page) && ntfs_is_logfile_clean(na.Get(), page);
    LibraryMemory<RESTART_PAGE_HEADER> rp(page);
    if (rp && le16_to_cpu(rp.Get()->major_ver) == 2 && le16_to_cpu(rp.Get()->minor_ver) == 0) clean = false;
    return clean;
}

ReadOnlyCause WhyNotWritable(ntfs_volume* vol) {
    // EPERM: hiberfil.sys says Windows hibernated; any other error: it cannot be read (a record
    // torn by a crash, which the journal may mend).
    if (ntfs_volume_check_hiberfile(vol, 0) != 0) {
        return errno == EPERM ? ReadOnlyCause::Hibernated : ReadOnlyCause::HiberfileUnreadable;
    }
    if (!JournalClean(vol)) return ReadOnlyCause::UncleanJournal;
    if (vol->flags & VOLUME_IS_DIRTY) return ReadOnlyCause::Dirty;
    return ReadOnlyCause::None;
}

ntfs_volume* MountOn(Channel& channel, const std::string& name, bool writable) {
    struct ntfs_device* dev = ntfs_device_alloc(name.c_str(), 0, &deviceOperations, &channel);
    if (dev == nullptr) return nullptr;
    // Forensic: libntfs-3g's read-write mount would reset an unclean journal and rewrite the root
    // directory's $TXF_DATA; nothing may be written before the checks below have passed.
    ntfs_volume* vol = ntfs_device_mount(dev, writable ? NTFS_MNT_FORENSIC : NTFS_MNT_RDONLY);
    if (vol == nullptr) {
        int err = errno;
        ntfs_device_free(dev);
        errno = err;
        return nullptr;
    }
    // Recently closed inodes stay in memory, as under libntfs-3g's own mount.
    ntfs_create_lru_caches(vol);
    return vol;
}

}  // namespace

std::unique_ptr<NtfsMount> NtfsMount::Open(std::unique_ptr<BlockDevice> device, const std::string& name, bool trim,
                                           const BeforeJudging& beforeJudging, const BeforeMount& beforeMount) {
    std::unique_ptr<NtfsMount> mount(new NtfsMount());
    mount->trim_ = trim;
    mount->device_ = std::make_unique<CachedDevice>(std::move(device));
    // Clusters given back where the volume lies are not taken again by the zeros copied into it.
    if (trim) mount->device_->CopyZerosAsHoles();
    mount->channel_ = std::make_unique<Channel>(Channel{mount->device_.get()});
    const bool writable = mount->device_->Writable();
    mount->vol_ = MountOn(*mount->channel_, name, writable);
    if (mount->vol_ == nullptr && writable && beforeMount && beforeMount(*mount->device_)) {
        mount->vol_ = MountOn(*mount->channel_, name, writable);
    }
    if (mount->vol_ == nullptr) return nullptr;
    mount->readWrite_ = writable;
    std::uint8_t boot[512];
    if (mount->device_->Read(boot, sizeof boot, 0) == static_cast<std::int64_t>(sizeof boot)) {
        const auto* sector = reinterpret_cast<const NTFS_BOOT_SECTOR*>(boot);
        mount->serial_ = le64_to_cpu(sector->volume_serial_number);
    }
    // The judgement before the journal is read: the journal may write where nothing else holds
    // changes to the volume that it would write over (a hibernated Windows, an unclean $LogFile).
    mount->cause_ = writable ? WhyNotWritable(mount->vol_) : ReadOnlyCause::WriteProtected;
    if (beforeJudging && beforeJudging(*mount) && !mount->GivenUp()) {
        // Mounted again on what was written: libntfs-3g keeps what it read before.
        ntfs_umount(mount->vol_, static_cast<::BOOL>(0));
        mount->vol_ = MountOn(*mount->channel_, name, writable);
        if (mount->vol_ == nullptr) return nullptr;
        mount->cause_ = WhyNotWritable(mount->vol_);
    }
    if (writable && mount->cause_ != ReadOnlyCause::None) {
        ntfs_umount(mount->vol_, static_cast<::BOOL>(0));
        mount->readWrite_ = false;
        mount->vol_ = MountOn(*mount->channel_, name, false);
        if (mount->vol_ == nullptr) return nullptr;
    }
    return mount;
}

NtfsMount::~NtfsMount() {
    if (vol_ != nullptr) ntfs_umount(vol_, static_cast<::BOOL>(0));
}

VolumeShape NtfsMount::Shape() const {
    VolumeShape shape;
    shape.serial = serial_;
    shape.clusters = vol_->nr_clusters;
    shape.clusterBytes = vol_->cluster_size;
    shape.recordBytes = vol_->mft_record_size;
    shape.mftLcn = vol_->mft_lcn;
    shape.mftMirrorLcn = vol_->mftmirr_lcn;
    return shape;
}

bool NtfsMount::Writable() const {
    // A dirty volume, or one whose hiberfil.sys cannot be read, may still take the journal's last
    // commit: it holds nothing that a write would undo.
    const bool mayWrite = cause_ == ReadOnlyCause::None || cause_ == ReadOnlyCause::Dirty ||
                          cause_ == ReadOnlyCause::HiberfileUnreadable;
    return readWrite_ && !channel_->givenUp && mayWrite;
}

bool NtfsMount::Barrier() {
    if (channel_->givenUp) return false;
    if (!readWrite_) return true;
    if (device_->Barrier()) return true;
    GiveUp();
    return false;
}

bool NtfsMount::CopyClusters(std::int64_t from, std::int64_t to, std::int64_t count) {
    if (!Writable()) return false;
    const int bits = vol_->cluster_size_bits;
    if (from < 0 || to < 0 || count < 0 || from > vol_->nr_clusters - count || to > vol_->nr_clusters - count) {
        return false;
    }
    return device_->Copy(from << bits, to << bits, count << bits);
}

bool NtfsMount::CopyClustersGathered(const std::vector<ClusterRun>& from, std::int64_t to) {
    if (!Writable()) return false;
    const int bits = vol_->cluster_size_bits;
    std::vector<CopySource> sources;
    sources.reserve(from.size());
    std::int64_t total = 0;
    for (const ClusterRun& run : from) {
        if (run.lcn < 0 || run.length < 0 || run.lcn > vol_->nr_clusters - run.length) return false;
        sources.push_back({run.lcn << bits, run.length << bits});
        total += run.length;
    }
    if (to < 0 || to > vol_->nr_clusters - total) return false;
    return device_->CopyGathered(sources.data(), sources.size(), to << bits);
}

void NtfsMount::Trim(const std::vector<ClusterRun>& runs) {
    if (!trim_ || !Writable()) return;
    const int bits = vol_->cluster_size_bits;
    // Volumes of old Windows keep a copy of the boot sector in the middle cluster, marked free.
    const std::int64_t middle = vol_->nr_clusters / 2;
    for (const ClusterRun& run : runs) {
        if (run.lcn < 0 || run.length <= 0 || run.lcn > vol_->nr_clusters - run.length) continue;
        for (const ClusterRun& piece : {ClusterRun{run.lcn, std::min(run.lcn + run.length, middle) - run.lcn},
                                        ClusterRun{std::max(run.lcn, middle + 1), run.lcn + run.length - std::max(run.lcn, middle + 1)}}) {
            // refused: the rest would be too
            if (piece.length > 0 && !device_->Trim(piece.lcn << bits, piece.length << bits)) return;
        }
    }
}

void NtfsMount::GiveUp() { channel_->givenUp = true; }

bool NtfsMount::GivenUp() const { return channel_->givenUp; }

}  // namespace dos
