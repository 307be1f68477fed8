// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's pseudo file systems (proc, sysfs, devtmpfs, devpts, cgroup and the like) as a
// host drive shows them: their mount points are hidden and system directories, as Windows shows
// its own system directories, so a walk passes them by, while a name inside one still opens.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_set>

#include "platform/dos/Volume.h"

namespace dos {

// Names of the entries of a directory that are mount points of pseudo file systems, or nullptr
// when it has none. Read from /proc/self/mountinfo on first use.
const std::unordered_set<std::string>* PseudoMountsIn(const DirectoryId& directory);
// Whether a device is a mounted pseudo file system (what a link to one of them leads into).
bool IsPseudoDevice(dev_t device);

}  // namespace dos
