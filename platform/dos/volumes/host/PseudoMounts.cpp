// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/host/PseudoMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace dos {

namespace {

// File systems that hold no files of a disk: views of the kernel, devices and control files.
bool IsPseudoType(const std::string& type) {
    static const std::unordered_set<std::string> kTypes = {
        "autofs",   "binfmt_misc", "bpf",     "cgroup",     "cgroup2", "configfs", "debugfs",
        "devpts",   "devtmpfs",    "efivarfs", "fusectl",   "hugetlbfs", "mqueue", "nfsd",
        "nsfs",     "proc",        "pstore",  "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
        "tracefs",
    };
    return kTypes.count(type) != 0;
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal digits.
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

struct DirectoryIdHash {
    std::size_t operator()(const DirectoryId& id) const {
        return std::hash<std::uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};

struct PseudoMounts {
    std::unordered_map<DirectoryId, std::unordered_set<std::string>, DirectoryIdHash> byParent;
    std::unordered_set<dev_t> devices;
};

PseudoMounts Load() {
    PseudoMounts mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source options
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point, options, field;
        if (!(fields >> id >> parent >> numbers >> root >> point >> options)) continue;
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (field != "-" || !(fields >> type) || !IsPseudoType(type)) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
        const dev_t device = makedev(major, minor);
        mounts.devices.insert(device);
        point = Unescape(point);
        const std::size_t slash = point.rfind('/');
        if (slash == std::string::npos || slash + 1 == point.size()) continue;  // "/" has no parent
        // Only a mount that is not covered by a later one at the same place shows there.
        struct stat mounted, above;
        if (::fstatat(AT_FDCWD, point.c_str(), &mounted, AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW) != 0 ||
            mounted.st_dev != device) {
            continue;
        }
        const std::string parentPath = slash == 0 ? "/" : point.substr(0, slash);
        if (::stat(parentPath.c_str(), &above) != 0) continue;
        mounts.byParent[DirectoryId{above.st_dev, above.st_ino}].insert(point.substr(slash + 1));
    }
    return mounts;
}

const PseudoMounts& Mounts() {
    static const PseudoMounts mounts = Load();
    return mounts;
}

}  // namespace

const std::unordered_set<std::string>* PseudoMountsIn(const DirectoryId& directory) {
    const auto& byParent = Mounts().byParent;
    auto it = byParent.find(directory);
    return it == byParent.end() ? nullptr : &it->second;
}

bool IsPseudoDevice(dev_t device) { return Mounts().devices.count(device) != 0; }

}  // namespace dos
