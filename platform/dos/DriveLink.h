// SPDX-License-Identifier: GPL-2.0-or-later
// One entry of the drive table: the symbolic link $OMBRIX_PREFIX/dosdevices/x: and what it makes
// of drive X:.
//
// A link to a directory makes a host drive; to a regular file or block device, an NTFS drive: a
// volume, or a disk (or an image of one) whose one NTFS partition is the volume. A disk's
// partition is named by the link's text ending in a colon and its number as Linux numbers it
// (the N of /dev/sdbN: 1 to 4 primary, 5 on logical, GPT entries from 1): "disk.img:2". That
// form applies only when the whole text names nothing, so a file whose name ends so stays itself.
#pragma once

#include <string>

namespace dos {

struct DriveLink {
    enum class Kind {
        None,    // no such entry
        Host,    // a directory
        Ntfs,    // a regular file or block device, or a partition of one
        Broken,  // an entry that leads nowhere usable (error says why)
    } kind = Kind::None;
    std::string text;    // the link's own text ("" for the host root that stands in for Z:)
    std::string target;  // the directory, file or device, as a real path
    int partition = 0;   // named by the link, 0 for none
    int error = 0;       // errno, for Broken: ENOENT leads nowhere, ENODEV not a directory, file
                         // or device, EINVAL a partition number out of range
};

// Reads the entry of letter (lower-case) in the dosdevices directory devices.
DriveLink ReadDriveLink(const std::string& devices, char letter);

}  // namespace dos
