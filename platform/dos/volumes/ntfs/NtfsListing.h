// SPDX-License-Identifier: GPL-2.0-or-later
// Names on an NTFS volume as a Windows search shows them: lookups without regard to letter case,
// long names only, hidden and system attributes from the volume, no metadata files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/ntfs/NtfsInodes.h"

namespace dos {

// The record a path below the root names; 0 and a Win32 error code when there is none.
std::uint64_t LookupPath(_ntfs_volume* vol, InodeTable& inodes, const VolumePath& path, plat::DWORD& error);

// Whether a path lies in the tree of the file system's own files below the root.
bool IsInMetadataTree(const VolumePath& path);

// One directory's listing, read from its index once, in the index's collation order (names
// compared upper-cased through the volume's $UpCase, as Windows lists them). A walk looks at each entry twice (for files,
// then for subdirectories) and opens what it finds while the listing is open, so each entry's
// record is read once, when it is first looked at, and the file or subdirectory found is opened
// from that record instead of by its path from the root.
class NtfsDirReader : public DirReader {
public:
    // The listing of an open directory; nullptr and a Win32 error code when it cannot be read.
    // volumeTag tells this volume's directories from other volumes'.
    static std::unique_ptr<NtfsDirReader> Read(InodeTable& inodes, InodeRef dir, bool inMetadataTree,
                                               std::uint64_t volumeTag, plat::DWORD& error);

    bool Next(DirEntry& entry) override;
    bool NextView(EntryView& view) override;
    bool Identity(DirectoryId& id) const override;
    bool Rewind() override;
    std::unique_ptr<VolFile> OpenEntry(const char* name, plat::DWORD access, plat::DWORD share,
                                       plat::DWORD& error) override;
    std::unique_ptr<DirReader> OpenSubdirectory(std::string_view name, plat::DWORD& error) override;

private:
    struct Entry {
        std::uint32_t nameAt;      // in names_
        std::uint32_t nameLength;
        std::uint32_t unitsAt;     // the name as the index holds it (UTF-16), in units_
        std::uint32_t unitsLength;
        std::uint64_t reference;   // record number and sequence number, as the index holds it
        unsigned type;             // the index's guess: NTFS_DT_DIR or not
        bool looked = false;       // attributes and size read from the record
        bool sameRecord = false;   // the record still has the sequence number the index names
        bool directory = false;
        plat::DWORD attributes = 0;
        std::uint64_t size = 0;
    };
    NtfsDirReader(InodeTable& inodes, InodeRef dir, bool inMetadataTree, std::uint64_t volumeTag)
        : inodes_(inodes), dir_(std::move(dir)), inMetadataTree_(inMetadataTree), volumeTag_(volumeTag) {}
    static int Collect(void* self, const std::uint16_t* name, int nameLength, int nameType, std::int64_t position,
                       std::uint64_t reference, unsigned type);
    std::string_view NameOf(const Entry& entry) const { return {names_.data() + entry.nameAt, entry.nameLength}; }
    // Reads the entry's record the first time; the record stays open while the entry is the last
    // one handed out.
    void Look(std::size_t index);
    // The last entry handed out, opened as a record that still is the one its name was given to.
    InodeRef OpenLast(std::string_view name);

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    InodeTable& inodes_;
    InodeRef dir_;
    bool inMetadataTree_;
    std::uint64_t volumeTag_;
    std::vector<Entry> entries_;
    std::string names_;                // every entry's name, one after another
    std::vector<std::uint16_t> units_;  // and as the index holds it, for the collation order
    std::size_t next_ = 0;
    std::size_t last_ = kNone;
    std::size_t openIndex_ = kNone;  // the entry whose record open_ holds
    InodeRef open_;
};

}  // namespace dos
