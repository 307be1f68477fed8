// SPDX-License-Identifier: GPL-2.0-or-later
// The drive table as the DOS layer sees it, entry by entry, for a listing of the drives: what each
// letter's link leads to and what its volume is.
#pragma once

#include <vector>

#include "platform/dos/DriveLink.h"
#include "platform/dos/Volume.h"

namespace dos {

struct DriveListing {
    char letter = 0;  // upper-case
    DriveLink link;
    VolumeFacts facts;  // for host and NTFS drives
};

// Every letter that has an entry (and Z:, the host root, when none names it), in order. Each NTFS
// volume is mounted, and checked as its first use would check it; none is written.
std::vector<DriveListing> ListDrives();

}  // namespace dos
