// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/DriveLink.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dos {

namespace {

// Partition numbers as Linux gives them stay far below this.
constexpr long kMaxPartition = 65535;

// Directories become host drives and regular files or block devices become NTFS drives. Anything
// else, such as a character device, FIFO or socket, is Broken.
DriveLink::Kind KindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return DriveLink::Kind::Host;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return DriveLink::Kind::Ntfs;
    return DriveLink::Kind::Broken;
}

// realpath resolves every symbolic link and "." or ".." component into a PATH_MAX buffer; on
// failure errno is left set for the caller.
bool RealPath(const std::string& path, std::string& real) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return false;
    real = buffer;
    return true;
}

// "base:N" with base naming a file or device: partition N of it.
bool ReadPartitionForm(const std::string& devices, DriveLink& link) {
    // rfind takes the last colon, so "a:b:2" has base "a:b". A colon at the start or end, or any
    // non-digit after it, means the text is not this form.
    const std::size_t colon = link.text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == link.text.size()) return false;
    for (std::size_t i = colon + 1; i < link.text.size(); ++i) {
        if (link.text[i] < '0' || link.text[i] > '9') return false;
    }
    std::string base = link.text.substr(0, colon);
    // A relative base is resolved against the dosdevices directory, the same way a relative link
    // target would be.
    if (base.front() != '/') base = devices + "/" + base;  // as the kernel resolves the link
    struct stat st;
    if (::stat(base.c_str(), &st) != 0 || KindOf(st) != DriveLink::Kind::Ntfs) return false;
    link.kind = DriveLink::Kind::Ntfs;
    // If the base cannot be resolved, its path is kept as it stands.
    if (!RealPath(base, link.target)) link.target = base;
    const std::string digits = link.text.substr(colon + 1);
    // More than 6 digits are treated as out of range before strtol runs, so a long number never
    // overflows. A number out of range ("disk.img:0", for instance) still returns true, but as
    // Broken with EINVAL.
    const long number = digits.size() > 6 ? kMaxPartition + 1 : std::strtol(digits.c_str(), nullptr, 10);
    if (number < 1 || number > kMaxPartition) {
        link.kind = DriveLink::Kind::Broken;
        link.error = EINVAL;
        return true;
    }
    link.partition = static_cast<int>(number);
    return true;
}

}  // namespace

// lstat tells whether the entry exists at all. stat then follows the link, and only when stat
// fails is the partition form tried, so a file whose name really ends in ":2" stays a file.
DriveLink ReadDriveLink(const std::string& devices, char letter) {
    DriveLink link;
    const std::string path = devices + "/" + letter + ":";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return link;  // no entry: no drive
    if (S_ISLNK(st.st_mode)) {
        char text[PATH_MAX];
        // readlink does not add a terminator, so exactly n bytes are taken; one byte less than the
        // buffer is requested.
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
        if (n >= 0) link.text.assign(text, static_cast<std::size_t>(n));
    }
    if (::stat(path.c_str(), &st) != 0) {
        // errno is saved before ReadPartitionForm runs its own system calls, which could overwrite
        // it.
        const int err = errno;
        if (ReadPartitionForm(devices, link)) return link;
        link.kind = DriveLink::Kind::Broken;
        link.error = err;
        return link;
    }
    link.kind = KindOf(st);
    if (link.kind == DriveLink::Kind::Broken) {
        link.error = ENODEV;
        return link;
    }
    if (!RealPath(path, link.target)) {
        link.kind = DriveLink::Kind::Broken;
        link.error = errno;
    }
    return link;
}

}  // namespace dos
