// A real NTFS volume (an image file or a block device) through libntfs-3g.
#pragma once

#include <memory>
#include <string>

#include "platform/dos/Volume.h"

namespace dos {

// The volume behind an NTFS drive; nothing is opened until the drive's first use.
std::shared_ptr<Volume> MakeNtfsVolume(const std::string& devicePath);

}  // namespace dos
