// SPDX-License-Identifier: GPL-2.0-or-later
// One owner for a volume's bytes: a device opened for a run holds them against every other name
// this machine has for them (see DeviceNames.h). Refused when anything has them mounted, when
// another drive of this run holds them, or when another program holds any of their names; held
// for the run with the locks other tools honour: a lock on the image's range (ntfs-3g will not
// mount an image so locked), and an exclusive open of every loop device over it (no kernel or
// FUSE mount of such a device can start, nor a device-mapper table over it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dos/UniqueFd.h"
#include "platform/dos/volumes/devices/DeviceNames.h"

namespace dos {

class DeviceClaim {
public:
    ~DeviceClaim();
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;

    const DeviceRange& Range() const { return range_; }
    // The journal's name for these bytes (StableKey).
    const std::string& Key() const { return key_; }

    // Claims bytes [offset, offset + length) of path, opened as fd (already locked by the caller
    // when fd is the image itself). owner: how this run names the holder in messages to a later
    // claimant ("drive Q:"). nullptr with errno set when refused: EBUSY (mounted elsewhere) or
    // EAGAIN (held by another drive or program), with heldBy saying which name and how.
    static std::unique_ptr<DeviceClaim> Take(const std::string& path, int fd, std::int64_t offset, std::int64_t length,
                                             bool writable, const std::string& owner, std::string& heldBy);

    // Who holds the bytes path names, for a device that could not be opened exclusively: a drive
    // of this run (inRun set), a mount
    // of any of their names (mounted set), else what holds the device (device-mapper and the
    // like). Empty when nothing can be named.
    static std::string HolderOf(const std::string& path, bool& mounted, bool& inRun);

private:
    DeviceClaim() = default;

    DeviceRange range_;
    std::string key_;
    std::string owner_;
    std::vector<UniqueFd> holds_;  // the image beneath a loop device, and the loop devices over it
};

}  // namespace dos
