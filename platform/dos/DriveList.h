// SPDX-License-Identifier: GPL-2.0-or-later
// The drive table as the DOS layer sees it, entry by entry, for a listing of the drives: what each
// letter's link leads to and what its volume is.
#pragma once

#include <string>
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
// One letter's listing; kind None when the letter has no entry.
DriveListing DescribeDrive(char letter);

// The drive's state in words (ombrix-drives' State column): "read-write", "read-only: dirty",
// "refused: not NTFS", ...
std::string DriveStateText(const DriveListing& drive);
// What the user can do about a drive that cannot be used or changed, or "" when nothing.
std::string DriveWayOut(const DriveListing& drive);

// Says on standard error, once per drive in a run, why the drive cannot be used or changed when
// it cannot, and what the first use did with a commit its journal held. Nothing for a drive in
// order. moving: a move was refused (a host drive's files are never moved, which analysis does
// not need said). firstUse: the drive was just used; it is looked at once, and a later change
// (a journal that fills up) is said by a call without it. Call only once the drive has been used:
// a look before would take the place of its first use.
void TellDriveState(char letter, bool moving, bool firstUse = false);

}  // namespace dos
