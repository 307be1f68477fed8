// SPDX-License-Identifier: GPL-2.0-or-later
// A directory of a host drive, read with getdents64 on a descriptor it holds. Its records are
// kept as the kernel wrote them, one buffer for the whole listing, so that the walk's second
// look at the directory (its subdirectories after its files) reads them again without asking
// the kernel; files and subdirectories are opened relative to the held descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/dos/UniqueFd.h"
#include "platform/dos/Volume.h"

namespace dos {

class HostDirectory : public DirReader {
public:
    // Opens the directory name relative to the descriptor dir (AT_FDCWD: name is a host path);
    // hostPathLength is the length of its host path. nullptr and a Win32 error code on failure.
    static std::unique_ptr<HostDirectory> Open(int dir, const char* name, std::size_t hostPathLength,
                                               plat::DWORD& error);
    ~HostDirectory() override;
    HostDirectory(const HostDirectory&) = delete;
    HostDirectory& operator=(const HostDirectory&) = delete;

    bool Next(DirEntry& entry) override;
    bool NextView(EntryView& view) override;
    bool Identity(DirectoryId& id) const override;
    bool Rewind() override;
    std::unique_ptr<VolFile> OpenEntry(const char* name, plat::DWORD access, plat::DWORD share,
                                       plat::DWORD& error) override;
    std::unique_ptr<DirReader> OpenSubdirectory(std::string_view name, plat::DWORD& error) override;

private:
    HostDirectory(UniqueFd fd, const struct stat& st, std::size_t hostPathLength);
    // Appends the next records the kernel gives; false at the end of the directory.
    bool ReadMore();
    // The entry a record stands for; false for a record that names no entry to show.
    bool Describe(std::size_t record, EntryView& view);
    // The host name of an entry's DOS name, in hostName_.
    const std::string& HostName(std::string_view name);

    UniqueFd fd_;
    DirectoryId id_;
    dev_t device_;
    std::size_t hostPathLength_;
    const std::unordered_set<std::string>* pseudoMounts_;  // entries that are pseudo file systems
    std::unique_ptr<char[]> records_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    bool complete_ = false;   // the kernel has given every record
    std::size_t next_ = 0;    // offset of the next record to look at
    std::size_t last_ = 0;    // offset of the record handed out last; kNone before the first
    std::string hostName_;    // room for the name of an entry being opened
    std::string dosName_;     // room for the DOS name of an entry whose host name is not one
};

}  // namespace dos
