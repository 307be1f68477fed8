// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS layer's own interface: the drive namespace and its paths, shared by the files that
// implement the seam on Linux. What only tests use is in DosTestHelper.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Platform.h"
#include "platform/dos/Volume.h"

namespace dos {

// A full DOS path taken apart.
struct DosPath {
    enum class Kind { Drive, Unc } kind = Kind::Drive;
    char drive = 0;                 // upper-case letter for Kind::Drive
    std::string server, share;      // for Kind::Unc
    VolumePath components;          // below the root, "." and ".." resolved
    bool trailingSeparator = false; // the name ended in a separator
};

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }
// Splits on separators ("\\" or "/"), dropping empty components (doubled separators count as one).
VolumePath SplitComponents(std::string_view text);
// The components joined with "\\".
std::string Join(const VolumePath& parts);
// Parses an absolute path (drive letter, colon, separator; or \\server\share). False otherwise.
bool ParseFullPath(const std::string& path, DosPath& out);
// Whether an absolute drive path ("X:\\a\\b") is already in the form the expansion gives.
bool IsNormalDrivePath(std::string_view path);
// The full-path expansion of GetFullPathNameA, without a length limit. False for a name that
// cannot be expanded.
bool ExpandFullPath(const std::string& name, std::string& full);
// The current directory as a DOS path.
std::string CurrentDirectory();
// A host path as the host drives show it (longest matching root).
std::string DosPathOfHostPath(const std::string& hostPath);

// $OMBRIX_PREFIX, or ~/.ombrix: the directory of the drive table and the volumes' journals.
std::string PrefixDirectory();
// The volume behind a drive letter, mounting a drive-table entry on first use. nullptr and a Win32
// error code when the letter has no volume. The reference lasts until the drive table changes.
const std::shared_ptr<Volume>& VolumeForDrive(char letter, plat::DWORD& error);
// The letter of the drive a volume is at, or 0.
char DriveOfVolume(const Volume* volume);
// The drive table's entry for a letter, as its link makes it (see DriveLink.h).
struct DriveLink;
DriveLink DriveLinkOf(char letter);

// Drops every in-process mount and every volume taken from the drive table.
void ResetDrives();
// Releases every volume (process end); the letters of the drives whose last changes could not be
// put on disk.
std::string ReleaseAllVolumes();
// The same, saying on standard error which drives' last moves could not be written; false then.
bool ReleaseAllVolumesTelling();

// Opens a file named <directory of the innermost open search>\<entry> through that search's
// listing, without looking its whole path up again; volume receives the search's volume.
// nullptr with error 0 when the name is not such a name or the backend has no such shortcut.
std::unique_ptr<VolFile> OpenThroughSearch(const char* name, plat::DWORD access, plat::DWORD share,
                                           std::shared_ptr<Volume>& volume, plat::DWORD& error);
// Whether name is <directory of the innermost open search>\<entry>: a full name in expanded
// form, as every name a walk composes is.
bool IsEntryOfOpenSearch(std::string_view name);
// Drops the listing the layer keeps of the last search closed.
void DropKeptListing();
// Drops the volume-device opens the layer shares between handles.
void ForgetDeviceOpens();

// Win32 wildcard match of a name against a search pattern.
bool WildcardMatch(const std::string& pattern, std::string_view name, bool caseInsensitive);

// Win32 error code for an errno value.
plat::DWORD ErrorFromErrno(int err);

}  // namespace dos
