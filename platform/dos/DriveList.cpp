// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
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
    // If statvfs fails, bytes and clusterBytes keep their defaults and only the NoMoves condition
    // is set. Example: 1000000 blocks of an f_frsize of 4096 give 4096000000 bytes; the cluster
    // size comes from f_bsize.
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

// A None entry keeps the default facts. For an NTFS entry, describing the drive goes through
// VolumeForDrive, which may mount it. If that yields no volume, the facts stay at their defaults.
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

// Letters without an entry are left out, so the list can be empty.
std::vector<DriveListing> ListDrives() {
    std::vector<DriveListing> drives;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        DriveListing drive = DescribeDrive(letter);
        if (drive.link.kind != DriveLink::Kind::None) drives.push_back(std::move(drive));
    }
    return drives;
}

// A Broken link is described by its errno. A condition value that no case names falls through to
// "-".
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
        case VolumeCondition::HiberfileUnreadable: return "read-only: its hiberfil.sys cannot be read";
        case VolumeCondition::UncleanJournal: return "read-only: unclean journal";
        case VolumeCondition::Dirty: return "read-only: dirty";
        case VolumeCondition::NoMoves: return "analysis only: host files are not moved";
        case VolumeCondition::NoJournal: return "read-only: its journal cannot be written";
        case VolumeCondition::JournalKept: return "read-only: its journal holds a commit left as it is";
        case VolumeCondition::CommitWaiting: return "read-write: a commit waits in its journal";
        case VolumeCondition::CannotOpen: return std::string("refused: ") + std::strerror(facts.error);
        case VolumeCondition::InUse: return "refused: in use by another program or drive";
        case VolumeCondition::MountedElsewhere: return "refused: mounted elsewhere";
        case VolumeCondition::NotNtfs: return "refused: not NTFS";
        case VolumeCondition::Ambiguous: return "refused: several NTFS partitions, none named";
        case VolumeCondition::NoSuchPartition: return "refused: no such partition";
        case VolumeCondition::PastDiskEnd: return "refused: the partition ends past the disk's end";
        case VolumeCondition::CutShort: return "refused: it ends before its volume does";
        case VolumeCondition::WriteFailed: return "refused: a write to it failed";
        case VolumeCondition::Damaged: return "refused: damaged";
    }
    return "-";
}

std::string DriveWayOut(const DriveListing& drive) {
    const std::string devices = PrefixDirectory() + "/dosdevices";
    // OR-ing with 0x20 makes the letter lower-case ('C' is 0x43, 'c' is 0x63), as the table's
    // entries are named.
    const std::string link = devices + "/" + static_cast<char>(drive.letter | 0x20) + ":";
    if (drive.link.kind == DriveLink::Kind::None) {
        // The table itself may not be there yet: a way out that a shell can run as it stands.
        struct stat st;
        const bool tableThere = ::stat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // mkdir is added only when the table directory is missing, so the printed line runs as it
        // stands either way.
        return std::string("link it: ") + (tableThere ? "" : "mkdir -p " + devices + " && ") + "ln -s IMAGE " + link;
    }
    if (drive.link.kind == DriveLink::Kind::Broken) return "link it to a volume: ln -sfn IMAGE " + link;
    const VolumeFacts& facts = drive.facts;
    const std::string forget = std::string("ombrix-drives --forget-journal ") + drive.letter + ":";
    switch (facts.condition) {
        case VolumeCondition::WriteProtected: return "give write access to it";
        case VolumeCondition::Hibernated:
        case VolumeCondition::UncleanJournal: return "start Windows on it and shut down fully (not hibernated, no fast start-up)";
        case VolumeCondition::HiberfileUnreadable:
        case VolumeCondition::Dirty:
        case VolumeCondition::Damaged: return "run chkdsk on it";
        case VolumeCondition::NoJournal:
            // Only some errno values have advice; any other value gives an empty way out, which
            // TellDriveState then leaves off.
            switch (facts.error) {
                case ENOSPC:
                case EDQUOT: return "free space there";
                case EROFS: return "set OMBRIX_PREFIX to a directory that can be written";
                case EACCES:
                case EPERM: return "let this user write " + PrefixDirectory() + "/journal, or run as its owner";
                default: return "";
            }
        case VolumeCondition::JournalKept:
            // When a rename is known, both choices are offered because only the user can tell
            // whose journal it is.
            if (!facts.journalRename.empty()) {
                return "if it is this volume's: mv " + facts.journalPath + " " + facts.journalRename + "; else: " + forget;
            }
            return "see that its files read well, then: " + forget;
        case VolumeCondition::MountedElsewhere: return "unmount it first";
        case VolumeCondition::InUse: return "end the program that holds it, or use one drive letter for it";
        case VolumeCondition::Ambiguous:
        case VolumeCondition::NoSuchPartition: return "name its NTFS partition: ln -sfn DISK:N " + link;
        case VolumeCondition::CutShort: return "copy it again whole";
        case VolumeCondition::WriteFailed: return "see to the device, then run again";
        default: return "";
    }
}

// Waits and None give no note, so the caller prints nothing for them.
std::string JournalNoteText(const VolumeFacts& facts) {
    switch (facts.journal) {
        case JournalNote::Finished: return "the last commit of an interrupted run is finished from " + facts.journalPath;
        case JournalNote::Undone: return "the last commit of an interrupted run is undone from " + facts.journalPath;
        case JournalNote::WouldFinish:
        case JournalNote::WouldUndo: return "a commit of an interrupted run waits in " + facts.journalPath;
        case JournalNote::Waits:
        case JournalNote::None: return "";
    }
    return "";
}

void TellDriveState(char letter, bool moving, bool firstUse) {
    // Both arrays last for the whole run, one entry per letter. told stops any second report;
    // looked stops a first-use call from repeating a look already made.
    static std::array<bool, 26> told{}, looked{};
    // Clearing bit 0x20 makes the letter upper-case ('c' 0x63 becomes 'C' 0x43). Anything outside
    // A to Z after that is ignored.
    letter = static_cast<char>(letter & ~0x20);
    if (letter < 'A' || letter > 'Z') return;
    const auto index = static_cast<std::size_t>(letter - 'A');
    if (told[index] || (firstUse && looked[index])) return;
    looked[index] = true;
    const DriveListing drive = DescribeDrive(letter);
    plat::DWORD error = 0;
    // A volume mounted in the process without a link (a test's) has nothing to say here.
    if (drive.link.kind == DriveLink::Kind::None && VolumeForDrive(letter, error)) return;
    // A missing or broken entry is always trouble, and so is any condition not named in the
    // switch.
    bool trouble = drive.link.kind == DriveLink::Kind::None || drive.link.kind == DriveLink::Kind::Broken;
    switch (drive.facts.condition) {
        case VolumeCondition::Writable:
        case VolumeCondition::CommitWaiting: break;
        case VolumeCondition::NoMoves: trouble = trouble || moving; break;  // analysis is all a host drive offers
        default: trouble = true; break;
    }
    const std::string note = JournalNoteText(drive.facts);
    // With no trouble and no journal note, nothing is printed and told stays unset, so a later
    // call can still report.
    if (!trouble && note.empty()) return;
    told[index] = true;
    std::string text = std::string("ombrix: drive ") + letter + ": " + note;
    if (trouble) {
        if (!note.empty()) text += "; ";
        text += DriveStateText(drive);
        if (!drive.link.text.empty()) text += " (" + drive.link.text + ")";
        if (!drive.facts.detail.empty()) text += ": " + drive.facts.detail;
        // Relies on the order of VolumeCondition's values: those declared from CannotOpen on count
        // as refused, as does any drive that is not an NTFS link.
        const bool refused = drive.facts.condition >= VolumeCondition::CannotOpen || drive.link.kind != DriveLink::Kind::Ntfs;
        if (!refused && drive.facts.condition != VolumeCondition::NoMoves) text += ": no file is moved there";
        if (const std::string way = DriveWayOut(drive); !way.empty()) text += "; " + way;
    }
    // Each letter is reported at most once in a run, on a single line.
    plat::WriteError(text);
}

}  // namespace dos
