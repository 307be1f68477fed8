// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/devices/DeviceClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace dos {

namespace {

// The claims of this process, which a second drive of the run meets before any lock would tell.
std::vector<const DeviceClaim*>& Claims() {
    static std::vector<const DeviceClaim*> claims;
    return claims;
}

// The whole disk a partition's device belongs to (itself for a whole disk).
std::uint64_t WholeDisk(std::uint64_t rdev) {
    const std::string sys = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::ifstream partition(sys + "/partition");
    if (!partition) return rdev;
    std::ifstream whole(sys + "/../dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (whole >> maj >> colon >> min && colon == ':') return makedev(maj, min);
    return rdev;
}

// Locks bytes [offset, offset + length) of the open file (length -1: to its end) against other
// programs: a write lock where it may be written, else a read lock, which keeps writers out too.
bool LockRange(int fd, std::int64_t offset, std::int64_t length, bool write) {
    struct flock range = {};
    range.l_type = write ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length < 0 ? 0 : length;
    return length == 0 || ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// A block device opened so that no other exclusive open (a mount, a device-mapper table, another
// run) can begin while it is held; a claim on a partition keeps its whole disk from being
// claimed too, and the other way round.
UniqueFd Exclusive(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK)); }

std::unique_ptr<DeviceClaim> Refuse(int err) {
    errno = err;
    return nullptr;
}

}  // namespace

DeviceClaim::~DeviceClaim() {
    auto& claims = Claims();
    claims.erase(std::remove(claims.begin(), claims.end(), this), claims.end());
}

std::unique_ptr<DeviceClaim> DeviceClaim::Take(const std::string& path, int fd, std::int64_t offset, std::int64_t length,
                                                bool writable, const std::string& owner, std::string& heldBy) {
    std::unique_ptr<DeviceClaim> claim(new DeviceClaim());
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return nullptr;
    DeviceRange& range = claim->range_;
    if (!ResolveDevice(path, fd, offset, length, range)) {
        // Nothing beneath it can be told (no sysfs): the device itself is all there is to hold.
        const bool file = S_ISREG(opened.st_mode);
        range = DeviceRange{file ? DeviceRange::Kind::File : DeviceRange::Kind::Disk, file ? opened.st_dev : opened.st_rdev,
                            file ? opened.st_ino : 0, offset, length, path};
    }
    for (const DeviceClaim* other : Claims()) {
        if (other->range_.Overlaps(range)) {
            heldBy = other->owner_;
            return Refuse(EAGAIN);
        }
    }
    if (const std::vector<DeviceHolder> mounts = MountsOver(range); !mounts.empty()) {
        heldBy = mounts.front().name + " " + mounts.front().how;
        return Refuse(EBUSY);
    }
    // Reached through a loop device: the image beneath is locked as an image opened by its own
    // name is, so that neither ntfs-3g nor a second run can take it by that name.
    const bool itself = S_ISREG(opened.st_mode) && opened.st_dev == range.device && opened.st_ino == range.inode;
    if (range.kind == DeviceRange::Kind::File && !itself && !range.path.empty()) {
        UniqueFd image(::open(range.path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
        bool write = writable;
        if (!image && writable && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            image.Reset(::open(range.path.c_str(), O_RDONLY | O_CLOEXEC));
            write = false;
        }
        struct stat st;
        if (image && ::fstat(image.Get(), &st) == 0 && st.st_dev == range.device && st.st_ino == range.inode) {
            if (!LockRange(image.Get(), range.offset, range.length, write)) {
                heldBy = "another program (" + range.path + ")";
                return Refuse(EAGAIN);
            }
            claim->holds_.push_back(std::move(image));
        }
    }
    // Every loop device over the bytes, held exclusively for the run. The device this claim was
    // opened through, and the disk it is a partition of, are held already.
    const std::uint64_t own = S_ISBLK(opened.st_mode) ? opened.st_rdev : 0;
    const std::uint64_t ownDisk = own != 0 ? WholeDisk(own) : 0;
    for (const LoopName& loop : LoopDevicesOver(range)) {
        if (loop.rdev == own || loop.rdev == ownDisk) continue;
        UniqueFd held(Exclusive(loop.path));
        if (held) {
            claim->holds_.push_back(std::move(held));
            continue;
        }
        if (errno != EBUSY) continue;  // this user may not open it: its mounts were looked at above
        if (!loop.holders.empty()) {
            heldBy = loop.holders.front() + " (through " + loop.path + ")";
            return Refuse(EAGAIN);
        }
        // Held whole by someone, or only one of its partitions is: then the partitions over these
        // bytes can be held instead.
        bool partitionOnly = false;
        for (const std::string& part : loop.partsOver) {
            UniqueFd partHeld(Exclusive(part));
            if (!partHeld) {
                heldBy = "another program (through " + part + ")";
                return Refuse(EAGAIN);
            }
            claim->holds_.push_back(std::move(partHeld));
            partitionOnly = true;
        }
        for (std::size_t i = 0; !partitionOnly && i < loop.otherParts.size(); ++i) partitionOnly = Exclusive(loop.otherParts[i]).Get() >= 0;
        if (!partitionOnly) {
            heldBy = "another program (through " + loop.path + ")";
            return Refuse(EAGAIN);
        }
    }
    claim->key_ = StableKey(range);
    claim->owner_ = owner.empty() ? path : owner;
    Claims().push_back(claim.get());
    return claim;
}

std::string DeviceClaim::HolderOf(const std::string& path, bool& mounted, bool& inRun) {
    mounted = inRun = false;
    DeviceRange range;
    if (!ResolveDevice(path, -1, 0, -1, range)) return {};
    for (const DeviceClaim* other : Claims()) {
        if (other->range_.Overlaps(range)) {
            inRun = true;
            return other->owner_;
        }
    }
    if (const std::vector<DeviceHolder> mounts = MountsOver(range); !mounts.empty()) {
        mounted = true;
        return mounts.front().name + " " + mounts.front().how;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    std::vector<std::string> holders = BlockHolders(st.st_rdev);
    if (holders.empty()) holders = BlockHolders(WholeDisk(st.st_rdev));
    return holders.empty() ? std::string() : holders.front();
}

}  // namespace dos
