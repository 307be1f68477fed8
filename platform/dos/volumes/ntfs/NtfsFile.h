// SPDX-License-Identifier: GPL-2.0-or-later
// An open file of an NTFS volume: a reference to its inode, however it was found.
#pragma once

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/ntfs/NtfsInodes.h"

namespace dos {

class NtfsFile : public VolFile {
public:
    NtfsFile(InodeRef opened, bool isMetadata) : inode(std::move(opened)), metadata(isMetadata) {}
    NtfsFile(const NtfsFile&) = delete;
    NtfsFile& operator=(const NtfsFile&) = delete;
    plat::DWORD Read(std::uint64_t offset, void* buffer, plat::DWORD size, plat::DWORD& done) override;

    InodeRef inode;
    // One of the file system's own files, which stay where the file system put them.
    bool metadata;
};

}  // namespace dos
