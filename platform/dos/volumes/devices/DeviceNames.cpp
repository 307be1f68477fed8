// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/devices/DeviceNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/dos/UniqueFd.h"

namespace dos {

namespace {

// Loop devices over loop devices end somewhere; a cycle is not followed for ever.
constexpr int kMaxDepth = 8;

// Every sysfs lookup here starts from this directory, which the kernel provides for each block
// device number as a link to the device's own directory.
std::string SysBlock(std::uint64_t rdev) {
    return "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

// Reads the whole file and trims trailing newlines and spaces, as sysfs attributes end in one.
// Returns false only when the file cannot be opened, so an empty attribute still succeeds with
// empty text.
bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return true;
}

// Parses a decimal, ignoring anything after the digits, so "2048\n" gives 2048. Empty text, text
// without a leading number, and negative values are refused, and then value is left untouched.
bool ReadNumber(const std::string& path, std::int64_t& value) {
    std::string text;
    if (!ReadText(path, text) || text.empty()) return false;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || n < 0) return false;
    value = n;
    return true;
}

// A sysfs "dev" attribute reads "major:minor", for example "7:0", which becomes makedev(7, 0). Any
// other text is refused.
bool ReadDevNumber(const std::string& path, std::uint64_t& rdev) {
    std::string text;
    unsigned maj = 0, min = 0;
    if (!ReadText(path, text) || std::sscanf(text.c_str(), "%u:%u", &maj, &min) != 2) return false;
    rdev = makedev(maj, min);
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The device node of a block device, as udev names it (DEVNAME in sysfs), else /dev/block/M:m.
std::string DeviceNode(std::uint64_t rdev) {
    // Looks in the device's uevent for a line such as "DEVNAME=loop3", which gives /dev/loop3. The
    // 8 is the length of "DEVNAME=".
    std::ifstream in(SysBlock(rdev) + "/uevent");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
    }
    // Used when uevent is missing or has no DEVNAME line.
    return "/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

// Returns an empty list when the directory cannot be opened, so a device without a holders
// directory counts as held by nothing.
std::vector<std::string> DirectoryNames(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The loop device's backing: through its status where the device can be opened (exact even when
// the file's name was removed), else through sysfs.
bool LoopBacking(std::uint64_t rdev, std::uint64_t& device, std::uint64_t& inode, std::uint64_t& backingRdev,
                 std::int64_t& loopOffset, std::string& path) {
    // The path is read from sysfs first, so it is returned even when the ioctl below supplies the
    // numbers. A name that sysfs marks with " (deleted)" is cleared, because nothing can open that
    // name any more.
    const std::string sys = SysBlock(rdev);
    if (ReadText(sys + "/loop/backing_file", path)) {
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.clear();  // that name is gone: nothing to open it by
        }
    }
    // Opening the node needs permission. When opening or the ioctl fails, the backing is found by
    // stat on the sysfs path instead, which needs the file still to be reachable by that name.
    UniqueFd fd(::open(DeviceNode(rdev).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    loop_info64 info{};
    if (fd && ::ioctl(fd.Get(), LOOP_GET_STATUS64, &info) == 0) {
        device = info.lo_device;
        inode = info.lo_inode;
        backingRdev = info.lo_rdevice;
        loopOffset = static_cast<std::int64_t>(info.lo_offset);
        return true;
    }
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    backingRdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    // The loop offset comes from sysfs in this case. If it cannot be read, the whole lookup fails,
    // even though device and inode are already set.
    return ReadNumber(sys + "/loop/offset", loopOffset);
}

// Walks down from a partition to its whole disk and from a loop device to its backing, adding each
// layer's start to offset. For example, offset 0 on a partition starting at sector 2048 of a loop
// device with a 1048576-byte offset over a file resolves to bytes from 2097152 of that file. Depth
// stops a loop device that is backed, through other loop devices, by itself.
bool ResolveBlock(std::uint64_t rdev, std::int64_t offset, std::int64_t length, DeviceRange& out, int depth) {
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    const std::string sys = SysBlock(rdev);
    std::int64_t sectors = 0;
    // An open length becomes the device size, read from sysfs in 512-byte sectors, minus offset,
    // never below 0. For example, 2048 sectors at offset 0 give 1048576. Deeper levels get this
    // fixed length, and a size that cannot be read leaves it at -1.
    if (length < 0 && ReadNumber(sys + "/size", sectors)) length = std::max<std::int64_t>(0, sectors * 512 - offset);
    if (Exists(sys + "/partition")) {
        std::int64_t start = 0;
        std::uint64_t whole = 0;
        char real[PATH_MAX];
        // /sys/dev/block/M:m is a link, so the whole disk is the parent of its real directory, not
        // of the link.
        if (!ReadNumber(sys + "/start", start) || ::realpath((sys + "/..").c_str(), real) == nullptr ||
            !ReadDevNumber(std::string(real) + "/dev", whole)) {
            errno = ENODEV;
            return false;
        }
        return ResolveBlock(whole, offset + start * 512, length, out, depth + 1);
    }
    if (Exists(sys + "/loop")) {
        std::uint64_t device = 0, inode = 0, backingRdev = 0;
        std::int64_t loopOffset = 0;
        std::string path;
        if (!LoopBacking(rdev, device, inode, backingRdev, loopOffset, path)) {
            errno = ENODEV;
            return false;
        }
        // A loop device over a block device goes on down through that device, with the loop offset
        // added.
        if (backingRdev != 0) return ResolveBlock(backingRdev, offset + loopOffset, length, out, depth + 1);
        out = DeviceRange{DeviceRange::Kind::File, device, inode, offset + loopOffset, length, path};
        return true;
    }
    // Not a partition and not a loop device, so this is the bottom: a disk named by its node.
    out = DeviceRange{DeviceRange::Kind::Disk, rdev, 0, offset, length, DeviceNode(rdev)};
    return true;
}

// What a mount source names, where it is a file or block device.
bool ResolvePath(const std::string& path, DeviceRange& out) {
    struct stat st;
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        out = DeviceRange{DeviceRange::Kind::File, st.st_dev, st.st_ino, 0, -1, path};
        return true;
    }
    return S_ISBLK(st.st_mode) && ResolveBlock(st.st_rdev, 0, -1, out, 0);
}

// Any byte outside the set that StableKey promises becomes '_'.
char Safe(char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                       c == '-';
    return plain ? c : '_';
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// What a disk says it is, the same after a reboot whatever its device number.
std::string DiskIdentity(std::uint64_t rdev) {
    // The first non-empty attribute in this order wins. Leading spaces are trimmed here, and
    // trailing ones by ReadText. The result is cut to 96 characters.
    const std::string sys = SysBlock(rdev);
    for (const char* name : {"/wwid", "/device/wwid", "/serial", "/device/serial", "/dm/uuid", "/md/uuid"}) {
        std::string text;
        if (ReadText(sys + name, text)) {
            while (!text.empty() && text.front() == ' ') text.erase(text.begin());
            if (text.empty()) continue;
            std::string safe;
            for (char c : text) safe.push_back(Safe(c));
            return safe.substr(0, 96);
        }
    }
    // The device number may differ after a reboot; this fallback is used only when the disk
    // reports nothing.
    return "dev-" + std::to_string(major(rdev)) + "-" + std::to_string(minor(rdev));
}

// mountinfo writes characters such as a space as a backslash and three octal digits, with the
// first digit 0 to 3 so the value fits a byte. For example, "\040" gives (0*64 + 4*8 + 0) = 32, a
// space. Any other backslash is kept as it is.
std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Both ranges are half-open, and a length of -1 reaches to the end. So [0, 100) and [100, 150) do
// not overlap, because 100 < 100 is false.
bool DeviceRange::Overlaps(const DeviceRange& other) const {
    if (!SameObject(other)) return false;
    const auto endOf = [](const DeviceRange& r) { return r.length < 0 ? INT64_MAX : r.offset + r.length; };
    return offset < endOf(other) && other.offset < endOf(*this);
}

bool ResolveDevice(const std::string& path, int fd, std::int64_t offset, std::int64_t length, DeviceRange& out) {
    struct stat st;
    // The open descriptor is used when one is given, otherwise the path.
    if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        out = DeviceRange{DeviceRange::Kind::File, st.st_dev, st.st_ino, offset, length, path};
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        errno = ENODEV;
        return false;
    }
    return ResolveBlock(st.st_rdev, offset, length, out, 0);
}

// Fields are split on single spaces, and a doubled or leading space adds no empty field. For "22 1
// 8:1 / / rw shared:1 - ext4 /dev/sda1 rw", field 4 gives the mount point "/", the search from
// index 6 finds "-" at index 7, and the source is field 9, "/dev/sda1".
std::vector<MountSource> ParseMountInfo(std::string_view text) {
    std::vector<MountSource> mounts;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            const std::size_t space = line.find(' ');
            if (space != 0) fields.push_back(line.substr(0, space));
            line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        }
        // id parent major:minor root mount-point options [optional fields] - type source options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // A line too short or with no source after the separator is skipped.
        if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
        mounts.push_back({Unescape(fields[dash + 2]), Unescape(fields[4])});
    }
    return mounts;
}

// Each source is resolved down to the file or disk beneath it, so a mount of a loop partition over
// an image is found by a range on the image. If mountinfo cannot be read, the list is empty.
std::vector<DeviceHolder> MountsOver(const DeviceRange& range) {
    std::vector<DeviceHolder> holders;
    std::string text;
    if (!ReadText("/proc/self/mountinfo", text)) return holders;
    for (const MountSource& mount : ParseMountInfo(text)) {
        DeviceRange mounted;
        if (ResolvePath(mount.source, mounted) && mounted.Overlaps(range)) {
            holders.push_back({mount.source, "mounted at " + mount.mountPoint});
        }
    }
    return holders;
}

// The holders of the device itself, plus those of each child directory that is a partition, using
// the names sysfs lists, such as dm-0.
std::vector<std::string> BlockHolders(std::uint64_t rdev) {
    const std::string sys = SysBlock(rdev);
    std::vector<std::string> holders = DirectoryNames(sys + "/holders");
    for (const std::string& child : DirectoryNames(sys)) {
        if (!Exists(sys + "/" + child + "/partition")) continue;
        for (const std::string& holder : DirectoryNames(sys + "/" + child + "/holders")) holders.push_back(holder);
    }
    return holders;
}

// Looks at each /sys/block entry named loop* that has a loop directory, and resolves it whole from
// offset 0. A loop device that cannot be resolved is skipped without notice.
std::vector<LoopName> LoopDevicesOver(const DeviceRange& range) {
    std::vector<LoopName> loops;
    for (const std::string& name : DirectoryNames("/sys/block")) {
        const std::string sys = "/sys/block/" + name;
        if (name.rfind("loop", 0) != 0 || !Exists(sys + "/loop")) continue;
        std::uint64_t rdev = 0;
        DeviceRange backing;
        if (!ReadDevNumber(sys + "/dev", rdev) || !ResolveBlock(rdev, 0, -1, backing, 0)) continue;
        if (!backing.Overlaps(range)) continue;
        // What holds the whole device, or a partition of it that meets the range: a holder of
        // another partition holds other bytes.
        LoopName loop{DeviceNode(rdev), rdev, DirectoryNames(sys + "/holders"), {}, {}};
        for (const std::string& child : DirectoryNames(sys)) {
            std::uint64_t part = 0;
            DeviceRange bytes;
            if (!Exists(sys + "/" + child + "/partition") || !ReadDevNumber(sys + "/" + child + "/dev", part) ||
                !ResolveBlock(part, 0, -1, bytes, 0)) {
                continue;
            }
            // A partition outside the range still goes in otherParts, so DeviceClaim can test
            // whether someone holds only that partition.
            if (!bytes.Overlaps(range)) {
                loop.otherParts.push_back(DeviceNode(part));
                continue;
            }
            loop.partsOver.push_back(DeviceNode(part));
            for (const std::string& holder : DirectoryNames(sys + "/" + child + "/holders")) loop.holders.push_back(holder);
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

// First trims path components until stat succeeds. Then, after resolving links, it climbs while
// the parent has the same st_dev. For example, if /mnt/data is a mount and "new" does not exist,
// "/mnt/data/new/f" gives /mnt/data.
std::string MountPointOf(const std::string& path) {
    std::string at = path;
    struct stat st;
    while (::stat(at.c_str(), &st) != 0 && at.size() > 1) {
        const std::size_t slash = at.find_last_of('/');
        at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    }
    char real[PATH_MAX];
    if (::realpath(at.c_str(), real) != nullptr) at = real;
    // Up while the parent lies on the same file system.
    while (at != "/") {
        const std::size_t slash = at.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : at.substr(0, slash);
        struct stat up;
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
        at = parent;
    }
    return at;
}

std::string StableKey(const DeviceRange& range) {
    // For example, a disk range at offset 1048576 ends in "-100000".
    if (range.kind == DeviceRange::Kind::Disk) return "disk-" + DiskIdentity(range.device) + "-" + Hex(static_cast<std::uint64_t>(range.offset));
    // The file system's own identity where it has one that survives a reboot (its UUID on most),
    // which a device number need not.
    std::uint64_t fs = 0;
    struct stat st;
    struct statvfs vfs;
    // The file system id is taken only while the path still names the same device and inode.
    // Otherwise the key falls back to the device number, for example "dev803".
    if (!range.path.empty() && ::stat(range.path.c_str(), &st) == 0 && st.st_dev == range.device &&
        st.st_ino == range.inode && ::statvfs(range.path.c_str(), &vfs) == 0) {
        fs = vfs.f_fsid;
    }
    const std::string where = fs != 0 ? Hex(fs) : "dev" + Hex(range.device);
    return "file-" + where + "-" + Hex(range.inode) + "-" + Hex(static_cast<std::uint64_t>(range.offset));
}

}  // namespace dos
