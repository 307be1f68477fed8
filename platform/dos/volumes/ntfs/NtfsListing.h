// SPDX-License-Identifier: GPL-2.0-or-later
// Names on an NTFS volume as a Windows search shows them: lookups without regard to letter case,
// long names only, hidden and system attributes from the volume, no metadata files.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/ntfs/NtfsInodes.h"

namespace dos {

// The record a path below the root names; 0 and a Win32 error code when there is none.
std::uint64_t LookupPath(_ntfs_volume* vol, InodeTable& inodes, const VolumePath& path, plat::DWORD& error);

// The entries of an open directory, in the volume's order. False when it cannot be read.
bool ListDirectory(InodeTable& inodes, _ntfs_inode* dir, std::vector<DirEntry>& entries);

}  // namespace dos
