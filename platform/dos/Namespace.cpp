// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS namespace on Linux: the drive table, full-path expansion, the current directory and
// drive types.
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <string_view>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "platform/dos/DriveLink.h"
#include "platform/dos/Interrupt.h"
#include "platform/dos/volumes/host/HostVolume.h"
#include "platform/dos/volumes/ntfs/NtfsVolume.h"

namespace dos {

namespace {

// A volume mounted in the process has no link: only the volume.
struct DriveEntry {
    // Read from the prefix's dosdevices by LoadTable; VolumeForDrive builds the volume from it on
    // first use.
    DriveLink link;
    std::shared_ptr<Volume> volume;
};

// Indexed by the drive's letter, A to Z: every open and search looks its drive up here.
struct DriveTable {
    // Set before the links are read, so they are read once; ResetDrives replaces the whole table,
    // which makes the next lookup read them again.
    bool loaded = false;
    std::array<DriveEntry, 26> entries;
};

// Takes an upper-case letter from A to Z: 'C' gives 2. Callers check the range first.
std::size_t DriveIndex(char upperLetter) { return static_cast<std::size_t>(upperLetter - 'A'); }

DriveTable driveTable;

DriveTable& Table() { return driveTable; }

// The variable when set and not empty, else HOME with "/.ombrix" after it; with HOME unset this
// gives "//.ombrix".
std::string PrefixFromEnvironment() {
    if (const char* prefix = std::getenv("OMBRIX_PREFIX"); prefix != nullptr && *prefix != '\0') {
        return prefix;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/") + "/.ombrix";
}

// Each letter's link goes to the slot letter - 'a'. Z with no link of its own becomes the host
// root, so that DosPathOfHostPath finds a drive for every host path unless a link for Z says
// otherwise.
void LoadTable(DriveTable& table) {
    if (table.loaded) return;
    table.loaded = true;
    std::string devices = PrefixFromEnvironment() + "/dosdevices";
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        table.entries[static_cast<std::size_t>(letter - 'a')].link = ReadDriveLink(devices, letter);
    }
    DriveLink& z = table.entries[DriveIndex('Z')].link;
    if (z.kind == DriveLink::Kind::None) {
        z.kind = DriveLink::Kind::Host;
        z.target.assign(1, '/');  // not = "/": GCC 12 at -O3 warns falsely (-Wrestrict) of that
    }
}

// Drive letters are ASCII, whatever the locale says of other characters.
char UpperLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Resolves "." and ".." without going above the root.
std::vector<std::string> Resolve(std::vector<std::string> parts) {
    // Extra ".." at the root are dropped: ["a", ".", "b", "..", "..", "..", "c"] gives ["c"].
    std::vector<std::string> out;
    out.reserve(parts.size());
    for (auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(std::move(part));
    }
    return out;
}

// The prefix must end at a component boundary: root "/mnt/c" holds "/mnt/c" and "/mnt/c/x" but not
// "/mnt/cd". "/" holds every path.
bool PathWithin(const std::string& root, const std::string& path) {
    if (root == "/") return true;
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::string PrefixDirectory() { return PrefixFromEnvironment(); }

// Whether an absolute drive path ("X:\a\b") is already in the form the expansion gives: only
// backslashes, no empty, "." or ".." component, and no separator at the end. Most names the
// walk hands over are, and need no taking apart.
bool IsNormalDrivePath(std::string_view path) {
    // "X:\" alone fails, so a bare root still goes through the expansion.
    if (path.size() < 4 || !IsLetter(path[0]) || path[1] != ':' || path[2] != '\\') return false;
    if (path.find('/') != std::string_view::npos) return false;
    // Checks each component between backslashes: "C:\a\.\b" fails at ".", and "C:\a\" fails at its
    // empty last component.
    for (std::size_t start = 3;;) {
        const std::size_t end = std::min(path.find('\\', start), path.size());
        const std::size_t length = end - start;
        if (length == 0 || (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.')))) {
            return false;
        }
        if (end == path.size()) return true;
        start = end + 1;
    }
}


bool ParseFullPath(const std::string& path, DosPath& out) {
    out = DosPath{};
    // trailingSeparator is set only when something follows the root. A network name needs both a
    // server and a share: "\\srv" alone is refused.
    if (path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) {
        out.kind = DosPath::Kind::Drive;
        out.drive = UpperLetter(path[0]);
        out.components = Resolve(SplitComponents(std::string_view(path).substr(3)));
        out.trailingSeparator = path.size() > 3 && IsSeparator(path.back());
        return true;
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        auto parts = SplitComponents(std::string_view(path).substr(2));
        if (parts.size() < 2) return false;
        out.kind = DosPath::Kind::Unc;
        out.server = parts[0];
        out.share = parts[1];
        out.components = Resolve(std::vector<std::string>(parts.begin() + 2, parts.end()));
        out.trailingSeparator = IsSeparator(path.back());
        return true;
    }
    return false;
}

std::string CurrentDirectory() {
    char cwd[PATH_MAX];
    // If getcwd fails (a directory longer than PATH_MAX, or one that was removed), the result is
    // the root of Z.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "Z:\\";
    return DosPathOfHostPath(cwd);
}

std::string DosPathOfHostPath(const std::string& hostPath) {
    auto& table = Table();
    LoadTable(table);
    char bestLetter = 0;
    std::size_t bestLength = 0;
    for (std::size_t index = 0; index < table.entries.size(); ++index) {
        const DriveEntry& entry = table.entries[index];
        const char letter = static_cast<char>('A' + index);
        if (entry.link.kind != DriveLink::Kind::Host) continue;
        if (!PathWithin(entry.link.target, hostPath)) continue;
        std::size_t length = entry.link.target == "/" ? 0 : entry.link.target.size();
        if (bestLetter == 0 || length > bestLength) {
            bestLetter = letter;
            bestLength = length;
        }
    }
    if (bestLetter == 0) return "\\\\?\\unix\\" + Join(SplitComponents(hostPath));
    // rest starts with '/' or is empty, and SplitComponents drops both: "/home/u/c" itself gives
    // "C:\".
    std::string rest = hostPath.substr(bestLength);
    return std::string(1, bestLetter) + ":\\" + Join(SplitComponents(rest));
}

bool ExpandFullPath(const std::string& name, std::string& full) {
    if (name.empty()) return false;
    if (IsNormalDrivePath(name)) {
        full = name;
        return true;
    }
    bool trailing = IsSeparator(name.back());
    if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
        // A network name: the server and share stay, the rest is resolved below them.
        auto parts = SplitComponents(name.substr(2));
        // Server and share are kept as written, and only what follows them is resolved:
        // "\\srv\share\a\..\b" gives "\\srv\share\b".
        std::vector<std::string> head(parts.begin(), parts.begin() + std::min<std::size_t>(2, parts.size()));
        std::vector<std::string> tail;
        if (parts.size() > 2) tail = Resolve(std::vector<std::string>(parts.begin() + 2, parts.end()));
        head.insert(head.end(), tail.begin(), tail.end());
        full = "\\\\" + Join(head);
        if (trailing && !head.empty()) full.push_back('\\');
        return true;
    }
    std::string drive;  // "X:" as it will be written
    std::string rest;   // path below the drive's root
    // The drive is written as the name gave it, so "c:x" keeps its lower-case "c:".
    if (name.size() >= 2 && IsLetter(name[0]) && name[1] == ':') {
        drive = name.substr(0, 2);
        if (name.size() >= 3 && IsSeparator(name[2])) {
            rest = name.substr(3);
        } else {
            // Drive-relative: the current directory when it is on that drive, else its root.
            std::string cwd = CurrentDirectory();
            // With the current directory "C:\work", "C:x" gives rest "work\x" and so "C:\work\x".
            // With the current directory on D, it gives "C:\x".
            if (cwd.size() >= 2 && UpperLetter(cwd[0]) == UpperLetter(name[0]) && cwd[1] == ':') {
                rest = cwd.substr(std::min<std::size_t>(3, cwd.size())) + "\\" + name.substr(2);
            } else {
                rest = name.substr(2);
            }
        }
    } else {
        std::string cwd = CurrentDirectory();
        if (cwd.size() < 2 || cwd[1] != ':') {
            // The current directory is a network name: expand against it.
            return ExpandFullPath(cwd + "\\" + name, full);
        }
        drive = cwd.substr(0, 2);
        // A rooted name such as "\x" is taken from the root of the current drive.
        if (IsSeparator(name[0])) {
            rest = name.substr(1);
        } else {
            rest = cwd.substr(std::min<std::size_t>(3, cwd.size())) + "\\" + name;
        }
    }
    auto parts = Resolve(SplitComponents(rest));
    full = drive + "\\" + Join(parts);
    // A trailing separator survives only after a component, so "C:\" is not doubled to "C:\\".
    if (trailing && !parts.empty()) full.push_back('\\');
    return true;
}

// Compares pointers over the table as it stands, without loading it; 0 when no drive holds the
// volume.
char DriveOfVolume(const Volume* volume) {
    const auto& table = Table();
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        if (table.entries[i].volume.get() == volume) return static_cast<char>('A' + i);
    }
    return 0;
}

// The reference points into the table, or to an empty pointer when the drive has no volume; it
// stays valid until MountVolume or ResetDrives replaces the entry.
const std::shared_ptr<Volume>& VolumeForDrive(char letter, plat::DWORD& error) {
    static const std::shared_ptr<Volume> none;
    auto& table = Table();
    letter = UpperLetter(letter);
    if (letter < 'A' || letter > 'Z') {
        error = plat::ERROR_PATH_NOT_FOUND;
        return none;
    }
    if (!table.loaded) LoadTable(table);
    DriveEntry& entry = table.entries[DriveIndex(letter)];
    // A volume mounted in the process serves its drive whatever the link says. Otherwise only Host
    // and Ntfs links can make a volume.
    if (!entry.volume && entry.link.kind != DriveLink::Kind::Host && entry.link.kind != DriveLink::Kind::Ntfs) {
        error = plat::ERROR_PATH_NOT_FOUND;
        return none;
    }
    if (!entry.volume) {
        if (entry.link.kind == DriveLink::Kind::Host) {
            entry.volume = std::make_shared<HostVolume>(entry.link.target);
        } else {
            entry.volume = MakeNtfsVolume(
                entry.link.target, entry.link.partition,
                [](const std::string& name) { return OpenHostJournal(PrefixFromEnvironment() + "/journal", name); },
                std::string("drive ") + letter + ":");
        }
        // The volume polls the interrupt flag, so long operations can stop after a signal.
        entry.volume->SetStopCheck([] { return interruptNoted != 0; });
    }
    error = 0;
    return entry.volume;
}

DriveLink DriveLinkOf(char letter) {
    auto& table = Table();
    LoadTable(table);
    letter = UpperLetter(letter);
    // A character that is not a letter gets an empty link.
    if (letter < 'A' || letter > 'Z') return {};
    return table.entries[DriveIndex(letter)].link;
}

void MountVolume(char letter, std::shared_ptr<Volume> volume) {
    letter = UpperLetter(letter);
    if (letter < 'A' || letter > 'Z') return;
    auto& table = Table();
    // The table is loaded first so that a later load cannot overwrite the mounted entry's empty
    // link.
    LoadTable(table);
    table.entries[DriveIndex(letter)] = DriveEntry{{}, std::move(volume)};
}

std::string ReleaseAllVolumes() {
    auto& table = Table();
    std::string failed;
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        auto& volume = table.entries[i].volume;
        // Failed drives come back as letters in A-to-Z order, such as "CE". Their entries keep
        // their volumes, so callers can still ask them why.
        if (volume && !volume->Release()) failed += static_cast<char>('A' + i);
    }
    return failed;
}

void ResetDrives() {
    // The kept listing holds a reader and a volume, so it is dropped before the volumes are
    // released. Replacing the table clears loaded, so the links are read again on the next lookup.
    DropKeptListing();
    ForgetDeviceOpens();
    ReleaseAllVolumes();
    Table() = DriveTable{};
}

}  // namespace dos

namespace plat {

DWORD GetFullPathNameA(const char* fileName, DWORD bufferLength, char* buffer, char** filePart) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // A name already in its expanded form (as every name a walk composes is) is copied as it is.
    std::string_view full = fileName;
    std::string expanded;
    if (!dos::IsEntryOfOpenSearch(full) && !dos::IsNormalDrivePath(full)) {
        if (!dos::ExpandFullPath(fileName, expanded)) {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
        full = expanded;
    }
    // When the buffer is too small, nothing is written and the size including the NUL comes back:
    // "C:\a" with bufferLength 4 returns 5.
    if (full.size() >= bufferLength) return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.data(), full.size());
    buffer[full.size()] = '\0';
    if (filePart != nullptr) {
        // filePart stays null when the name has no backslash or ends with one, as a root does.
        std::size_t slash = full.rfind('\\');
        *filePart = (slash == std::string_view::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
    }
    return static_cast<DWORD>(full.size());
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer) {
    std::string cwd = dos::CurrentDirectory();
    // Same size rule as GetFullPathNameA: the length without the NUL on success, the needed size
    // with it otherwise.
    if (cwd.size() >= bufferLength) return static_cast<DWORD>(cwd.size() + 1);
    std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
    return static_cast<DWORD>(cwd.size());
}

UINT GetDriveTypeA(const char* rootPathName) {
    // The fast path reads rootPathName[3] only after the first three characters have matched, so
    // they are not NUL.
    DWORD error = 0;
    // "X:\", as the engine asks for every file.
    if (rootPathName != nullptr && dos::IsLetter(rootPathName[0]) && rootPathName[1] == ':' && dos::IsSeparator(rootPathName[2]) &&
        rootPathName[3] == '\0') {
        const auto& volume = dos::VolumeForDrive(rootPathName[0], error);
        return volume ? volume->DriveType() : DRIVE_NO_ROOT_DIR;
    }
    // With no name, the current drive's root is used. A network current directory gives "\\s",
    // which the next line answers as remote.
    std::string root = rootPathName != nullptr ? rootPathName : dos::CurrentDirectory().substr(0, 3);
    if (root.size() >= 2 && dos::IsSeparator(root[0]) && dos::IsSeparator(root[1])) return DRIVE_REMOTE;
    if (!root.empty() && dos::IsSeparator(root[0])) root = dos::CurrentDirectory().substr(0, 3);
    // Only "X:" or "X:\" names a root: "C:\dir" gives DRIVE_NO_ROOT_DIR.
    bool driveRoot = (root.size() == 2 || (root.size() == 3 && dos::IsSeparator(root[2]))) &&
                     std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':';
    if (!driveRoot) return DRIVE_NO_ROOT_DIR;
    const auto& volume = dos::VolumeForDrive(root[0], error);
    if (!volume) return DRIVE_NO_ROOT_DIR;
    return volume->DriveType();
}

}  // namespace plat
