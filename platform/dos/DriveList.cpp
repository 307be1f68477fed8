// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos/Dos.h"
#include "platform/dos/DriveList.h"
#include "platform/Platform.h"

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

DriveListing DescribeDrive(char letter) {
    DriveListing drive;
    drive.letter = letter;
    drive.link = DriveLinkOf(letter);
    switch (drive.link.kind) {
        case DriveLink::Kind::None:
            break;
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
    return drive;
}

std::vector<DriveListing> ListDrives() {
    std::vector<DriveListing> drives;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        DriveListing drive = DescribeDrive(letter);
        if (drive.link.kind != DriveLink::Kind::None) drives.push_back(std::move(drive));
    }
    return drives;
}

std::string DriveStateText(const DriveListing& drive) {
    const VolumeFacts& facts = drive.facts;
    if (drive.link.kind == DriveLink::Kind::None) return "refused: no such drive";
    if (drive.link.kind == DriveLink::Kind::Broken) {
        switch (drive.link.error) {
            case ENOENT: return "refused: the link leads nowhere";
            case ENODEV: return "refused: not a directory, file or block device";
            case EINVAL: return "refused: no such partition number";
            default: return std::string("refused: ") + std::strerror(drive.link.error);
        }
    }
    switch (facts.condition) {
        case VolumeCondition::Writable: return "read-write";
        case VolumeCondition::WriteProtected: return "read-only: write-protected";
        case VolumeCondition::Hibernated: return "read-only: hibernated";
        case VolumeCondition::UncleanJournal: return "read-only: unclean journal";
        case VolumeCondition::Dirty: return "read-only: dirty";
        case VolumeCondition::NoMoves: return "analysis only: host files are not moved";
        case VolumeCondition::NoJournal: return "read-only: its journal cannot be written";
        case VolumeCondition::CommitWaiting: return "read-write: a commit waits in its journal";
        case VolumeCondition::CannotOpen: return std::string("refused: ") + std::strerror(facts.error);
        case VolumeCondition::InUse: return "refused: in use by another program or drive";
        case VolumeCondition::MountedElsewhere: return "refused: mounted elsewhere";
        case VolumeCondition::NotNtfs: return "refused: not NTFS";
        case VolumeCondition::Ambiguous: return "refused: several NTFS partitions, none named";
        case VolumeCondition::NoSuchPartition: return "refused: no such partition";
        case VolumeCondition::PastDiskEnd: return "refused: the partition ends past the disk's end";
        case VolumeCondition::Damaged: return "refused: damaged";
    }
    return "-";
}

std::string DriveWayOut(const DriveListing& drive) {
    const std::string link = PrefixDirectory() + "/dosdevices/" + static_cast<char>(drive.letter | 0x20) + ":";
    if (drive.link.kind == DriveLink::Kind::None) return "link it: ln -s IMAGE " + link;
    if (drive.link.kind == DriveLink::Kind::Broken) return "link it to a volume: ln -sfn IMAGE " + link;
    switch (drive.facts.condition) {
        case VolumeCondition::WriteProtected: return "give write access to it";
        case VolumeCondition::Hibernated:
        case VolumeCondition::UncleanJournal: return "start Windows on it and shut down fully (not hibernated, no fast start-up)";
        case VolumeCondition::Dirty:
        case VolumeCondition::Damaged: return "run chkdsk on it";
        case VolumeCondition::NoJournal: return "let this user write " + PrefixDirectory() + "/journal";
        case VolumeCondition::MountedElsewhere: return "unmount it first";
        case VolumeCondition::InUse: return "end the program that holds it, or use one drive letter for it";
        case VolumeCondition::Ambiguous:
        case VolumeCondition::NoSuchPartition: return "name its NTFS partition: ln -sfn DISK:N " + link;
        default: return "";
    }
}

void TellDriveTrouble(char letter, bool moving) {
    static std::array<bool, 26> told{};
    letter = static_cast<char>(letter & ~0x20);
    if (letter < 'A' || letter > 'Z' || told[static_cast<std::size_t>(letter - 'A')]) return;
    const DriveListing drive = DescribeDrive(letter);
    bool trouble = drive.link.kind == DriveLink::Kind::None || drive.link.kind == DriveLink::Kind::Broken;
    switch (drive.facts.condition) {
        case VolumeCondition::Writable:
        case VolumeCondition::CommitWaiting: break;
        case VolumeCondition::WriteProtected:
        case VolumeCondition::Hibernated:
        case VolumeCondition::UncleanJournal:
        case VolumeCondition::Dirty:
        case VolumeCondition::NoMoves:
        case VolumeCondition::NoJournal: trouble = trouble || moving; break;
        default: trouble = true; break;
    }
    if (!trouble) return;
    told[static_cast<std::size_t>(letter - 'A')] = true;
    std::string text = std::string("ombrix: drive ") + letter + ": " + DriveStateText(drive);
    if (!drive.link.text.empty()) text += " (" + drive.link.text + ")";
    if (moving && drive.facts.condition != VolumeCondition::NoMoves) text += ": no file is moved there";
    if (const std::string way = DriveWayOut(drive); !way.empty()) text += "; " + way;
    plat::WriteError(text);
}

}  // namespace dos
