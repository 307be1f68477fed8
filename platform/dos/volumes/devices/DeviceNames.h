// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes a drive's volume lies on, whatever name reached them, and the other names this
// machine has for the same bytes. An image may be reached by its path, a hard link or a bind
// mount of it, and by every loop device backed by it (with an offset, or a partition of one made
// with -P); a disk by its device and its partitions' devices. A volume is held by one owner
// only: before anything is written, every one of those names is looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// A range of bytes of one object: a regular file (its device and inode), or a whole disk that is
// not a loop device (its device number). Loop devices and partitions are resolved to what lies
// beneath them.
struct DeviceRange {
    enum class Kind { File, Disk } kind = Kind::File;
    std::uint64_t device = 0;  // File: st_dev of the file; Disk: st_rdev of the whole disk
    std::uint64_t inode = 0;   // File only
    std::int64_t offset = 0;   // where the range begins in the object
    std::int64_t length = -1;  // -1: to the object's end
    std::string path;          // a name of the object itself: the file, or the disk's device node

    bool SameObject(const DeviceRange& other) const {
        return kind == other.kind && device == other.device && (kind == Kind::Disk || inode == other.inode);
    }
    bool Overlaps(const DeviceRange& other) const;
};

// What path reaches: bytes [offset, offset + length) of it (length -1: to its end), resolved
// through loop devices and partitions to the file or disk beneath. fd: path opened (read from
// for a loop device's status). False with errno set when it cannot be told.
bool ResolveDevice(const std::string& path, int fd, std::int64_t offset, std::int64_t length, DeviceRange& out);

// A name of the range's bytes held by something else, and how it holds them.
struct DeviceHolder {
    std::string name;  // e.g. /dev/loop3, or the image's path
    std::string how;   // e.g. "mounted at /mnt/x", "held by dm-0"
};

// Every mount (in /proc/self/mountinfo) whose source is any name of bytes the range overlaps.
std::vector<DeviceHolder> MountsOver(const DeviceRange& range);

// The loop devices whose bytes overlap the range (their whole devices; a partition of one is
// covered by holding the whole), and what holds them over the range (device-mapper and the like).
struct LoopName {
    std::string path;                   // /dev/loopN
    std::uint64_t rdev = 0;
    std::vector<std::string> holders;   // what holds it, or a partition of it over the range (sysfs)
    std::vector<std::string> partsOver;    // its partitions whose bytes meet the range
    std::vector<std::string> otherParts;   // and the others
};
std::vector<LoopName> LoopDevicesOver(const DeviceRange& range);

// What holds the block device with this device number (its holders in sysfs, and those of its
// partitions): names such as dm-0; empty if nothing does.
std::vector<std::string> BlockHolders(std::uint64_t rdev);

// A text that names the range's bytes on this machine across reboots: the file system and inode
// of a file, the identity a disk reports (its WWID or serial number, else its device number), and
// the range's offset. Only letters, digits, '.', '_' and '-'.
std::string StableKey(const DeviceRange& range);

// The mount point of the file system that holds path (or, where path does not exist yet, the
// nearest directory above it that does).
std::string MountPointOf(const std::string& path);

// The sources of /proc/self/mountinfo text with their mount points, octal escapes decoded.
struct MountSource {
    std::string source;
    std::string mountPoint;
};
std::vector<MountSource> ParseMountInfo(std::string_view text);

}  // namespace dos
