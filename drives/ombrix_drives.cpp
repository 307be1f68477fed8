// SPDX-License-Identifier: GPL-2.0-or-later
// ombrix-drives: the drive table as Ombrix's layer on Linux sees it. For each drive letter: what
// its link leads to, what kind of drive it makes, the volume's size and cluster size, and whether
// Ombrix may change it, or why it opens read-only or not at all. Ombrix itself says nothing of a
// drive it cannot open; this says why.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dos/Dos.h"
#include "platform/dos/DriveList.h"

namespace {

using dos::DriveLink;
using dos::DriveListing;
using dos::VolumeCondition;

std::string Number(long long value) { return std::to_string(value); }

std::string Size(std::int64_t bytes) {
    if (bytes <= 0) return "-";
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

bool Refused(VolumeCondition condition) { return condition >= VolumeCondition::CannotOpen; }

// Refusals that say no volume was found where the link leads.
bool NotFound(VolumeCondition condition) {
    return condition == VolumeCondition::NotNtfs || condition == VolumeCondition::Ambiguous ||
           condition == VolumeCondition::NoSuchPartition || condition == VolumeCondition::PastDiskEnd;
}

std::string Kind(const DriveListing& drive) {
    switch (drive.link.kind) {
        case DriveLink::Kind::Host: return "host";
        case DriveLink::Kind::Ntfs: break;
        default: return "-";
    }
    const int partition = drive.link.partition != 0 ? drive.link.partition : drive.facts.partition;
    if (NotFound(drive.facts.condition) || drive.facts.condition == VolumeCondition::Damaged) {
        if (partition != 0) return "partition " + Number(partition);
        if (drive.facts.condition == VolumeCondition::Ambiguous) return "disk";
        struct stat st;
        const bool block = ::stat(drive.link.target.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        return block ? "block device" : "image";
    }
    return partition != 0 ? "NTFS, partition " + Number(partition) : "NTFS";
}

std::string Target(const DriveListing& drive) {
    if (drive.link.text.empty() && drive.link.kind == DriveLink::Kind::Host) return drive.link.target + " (no link)";
    if (drive.link.kind == DriveLink::Kind::Broken || drive.link.target.empty()) return drive.link.text;
    if (drive.link.partition != 0) return drive.link.target + ":" + Number(drive.link.partition);
    return drive.link.target;
}

void Usage(std::FILE* out) {
    std::fputs("usage: ombrix-drives [--help] [--version] [--forget-journal X:]\n"
               "Lists the drives of $OMBRIX_PREFIX/dosdevices (by default ~/.ombrix/dosdevices) as\n"
               "Ombrix sees them: kind, size, cluster size, and whether Ombrix may change them.\n"
               "--forget-journal X: sets aside the journal entry that keeps drive X: from being\n"
               "changed, once you have checked the volume.\n",
               out);
}

// A drive letter as the user writes it: "N:", "n:" or "N".
char DriveLetter(const std::string& text) {
    if ((text.size() == 1 || (text.size() == 2 && text[1] == ':')) && std::isalpha(static_cast<unsigned char>(text[0]))) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    return 0;
}

int ForgetJournal(char letter) {
    plat::DWORD error = 0;
    const auto& volume = dos::VolumeForDrive(letter, error);
    const bool found = volume != nullptr;
    std::string aside;
    if (found) aside = volume->ForgetJournal();
    const int err = errno;
    dos::ResetDrives();
    if (aside.empty()) {
        std::fprintf(stderr, "ombrix-drives: drive %c: %s\n", letter,
                     !found ? "no such drive" : err == ENOENT ? "no journal entry keeps it" : std::strerror(err));
        return 1;
    }
    std::printf("The journal entry of drive %c: is set aside as %s\n", letter, aside.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--forget-journal") {
        const char letter = argc == 3 ? DriveLetter(argv[2]) : 0;
        if (letter == 0) {
            std::fprintf(stderr, "ombrix-drives: --forget-journal takes one drive letter, such as N:\n");
            Usage(stderr);
            return 2;
        }
        return ForgetJournal(letter);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help" || option == "-?") {
            Usage(stdout);
            return 0;
        }
        if (option == "-V" || option == "--version") {
            std::printf("ombrix-drives %s\n", OMBRIX_VERSION);
            return 0;
        }
        std::fprintf(stderr, "ombrix-drives: %s '%s'\n", option.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument",
                     option.c_str());
        Usage(stderr);
        return 2;
    }
    std::vector<std::vector<std::string>> rows{{"Drive", "Kind", "Size", "Cluster", "State", "Target"}};
    std::vector<std::string> notes;  // what a state leaves unsaid: who holds a drive, what was found, the way out
    const std::vector<DriveListing> listed = dos::ListDrives();
    for (const DriveListing& drive : listed) {
        std::string note = drive.facts.detail;
        if (drive.facts.journal == dos::JournalNote::WouldFinish || drive.facts.journal == dos::JournalNote::WouldUndo) {
            note = std::string("a commit of an interrupted run waits in ") + drive.facts.journalPath + "; the next run of ombrix " +
                   (drive.facts.journal == dos::JournalNote::WouldFinish ? "finishes" : "undoes") + " it";
        }
        if (const std::string way = dos::DriveWayOut(drive); !way.empty() && drive.link.kind != DriveLink::Kind::None) {
            note += (note.empty() ? "" : "; ") + way;
        }
        if (!note.empty()) notes.push_back(std::string(1, drive.letter) + ": " + note);
        const bool sized = !Refused(drive.facts.condition) && drive.link.kind != DriveLink::Kind::Broken;
        rows.push_back({std::string(1, drive.letter) + ":", Kind(drive), sized ? Size(drive.facts.bytes) : "-",
                        sized && drive.facts.clusterBytes > 0 ? Number(drive.facts.clusterBytes) : "-", dos::DriveStateText(drive),
                        Target(drive)});
    }
    // Volumes are let go of cleanly, as at the end of a run of Ombrix; nothing was written to them.
    dos::ResetDrives();
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        std::puts(line.c_str());
    }
    if (!notes.empty()) {
        std::puts("");
        for (const std::string& note : notes) std::puts(note.c_str());
    }
    const bool ntfs = std::any_of(listed.begin(), listed.end(),
                                  [](const DriveListing& drive) { return drive.link.kind == DriveLink::Kind::Ntfs; });
    // Journals live in the prefix of the run that wrote them: another user's, or one under sudo,
    // is not seen from here.
    if (ntfs) {
        std::printf("\nJournals of interrupted runs: %s/journal (runs with another OMBRIX_PREFIX, user or sudo keep theirs in "
                    "their own)\n",
                    dos::PrefixDirectory().c_str());
    }
    return 0;
}
