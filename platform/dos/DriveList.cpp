// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/statvfs.h>

#include "platform/dos/Dos.h"
#include "platform/dos/Drives.h"

namespace dos {

namespace {

// A host drive's files are analysed in clusters of its file system's block size, and never moved.
VolumeFacts HostFacts(const std::string& root) {
    VolumeFacts facts;
    facts.condition = VolumeCondition::NoMoves;
    struct statvfs fs;
    if (::statvfs(root.c_str(), &fs) == 0) {
        facts.bytes = static_cast<std::int64_t>(fs.f_blocks) * static_cast<std::int64_t>(fs.f_frsize);
        facts.clusterBytes = static_cast<std::int64_t>(fs.f_bsize);
    }
    return facts;
}

}  // namespace

std::vector<DriveListing> ListDrives() {
    std::vector<DriveListing> drives;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        DriveListing drive;
        drive.letter = letter;
        drive.link = DriveLinkOf(letter);
        switch (drive.link.kind) {
            case DriveLink::Kind::None:
                continue;
            case DriveLink::Kind::Broken:
                drive.facts.condition = VolumeCondition::CannotOpen;
                drive.facts.error = drive.link.error;
                break;
            case DriveLink::Kind::Host:
                drive.facts = HostFacts(drive.link.target);
                break;
            case DriveLink::Kind::Ntfs: {
                plat::DWORD error = 0;
                const auto& volume = VolumeForDrive(letter, error);
                if (volume) drive.facts = volume->Facts();
                break;
            }
        }
        drives.push_back(std::move(drive));
    }
    return drives;
}

}  // namespace dos
