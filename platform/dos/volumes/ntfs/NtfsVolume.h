// A real NTFS volume (an image file or a block device) through libntfs-3g.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/ntfs/BlockDevice.h"

namespace dos {

// Opens the device a volume lives on, on the drive's first use; nullptr with errno set.
using DeviceOpener = std::function<std::unique_ptr<BlockDevice>()>;

// The volume behind an NTFS drive; nothing is opened until the drive's first use.
std::shared_ptr<Volume> MakeNtfsVolume(const std::string& devicePath);
// The same over a device of the caller's (name: the path that names it, for the mount check).
std::shared_ptr<Volume> MakeNtfsVolume(const std::string& name, DeviceOpener open);

}  // namespace dos
