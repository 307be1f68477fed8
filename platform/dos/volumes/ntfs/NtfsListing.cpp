// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsListing.h"

#include <algorithm>
#include <strings.h>

#include "platform/dos/volumes/ntfs/NtfsFile.h"
#include "platform/dos/volumes/ntfs/NtfsHandles.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

using namespace plat;

namespace {

// Reads the directory flag from the record's own header. The index's type field is only a guess,
// and Look replaces that guess with this answer once the record is read.
bool IsDirectory(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

// Look masks each child's flags with this set, so no other bit reaches a listing. The directory
// bit is added separately by NextView from the entry.
constexpr DWORD kShownAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE |
                                   FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED;

}  // namespace

// Walks the path from the root record, opening each directory through the table so that it shares
// any reference already held; each one is released at the end of its step. An empty path returns
// FILE_root with error 0.
std::uint64_t LookupPath(ntfs_volume* vol, InodeTable& inodes, const VolumePath& path, DWORD& error) {
    u64 current = FILE_root;
    for (std::size_t i = 0; i < path.size(); ++i) {
        InodeRef dir = inodes.Open(current);
        if (!dir) {
            error = ERROR_FILE_CORRUPT;
            return 0;
        }
        const bool isDir = IsDirectory(dir.get());
        u64 next = static_cast<u64>(-1);
        if (isDir) {
            ntfschar* converted = nullptr;
            // The library allocates the converted name; uname holds it until the end of this step.
            // A length of zero or less leaves next at the not-found value.
            const int ulen = ntfs_mbstoucs(path[i].c_str(), &converted);
            const LibraryMemory<ntfschar> uname(converted);
            if (ulen > 0) {
                // Names compare as Windows compares them: without regard to letter case.
                const bool sensitive = NVolCaseSensitive(vol);
                NVolClearCaseSensitive(vol);
                next = ntfs_inode_lookup_by_name(dir.get(), uname.Get(), ulen);
                if (sensitive) NVolSetCaseSensitive(vol);
            }
        }
        if (!isDir || next == static_cast<u64>(-1)) {
            // For example, with path {"A","B"}: if A is missing, or A is a file, the result is
            // ERROR_PATH_NOT_FOUND; if A is a directory lacking B, it is ERROR_FILE_NOT_FOUND.
            error = (i + 1 == path.size() && isDir) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return 0;
        }
        // MREF drops the sequence number, so the next step opens by record number alone.
        current = MREF(next);
    }
    error = 0;
    return current;
}

// The first component is compared without regard to case; the root (an empty path) is outside the
// tree.
bool IsInMetadataTree(const VolumePath& path) { return !path.empty() && strcasecmp(path.front().c_str(), "$Extend") == 0; }

std::unique_ptr<NtfsDirReader> NtfsDirReader::Read(InodeTable& inodes, InodeRef dir, bool inMetadataTree,
                                                   std::uint64_t volumeTag, DWORD& error) {
    if (!dir || !IsDirectory(dir.get())) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    // The reader exists before ntfs_readdir runs, so Collect, given it as self, can append to it.
    // On failure the unique_ptr frees the reader together with its directory reference.
    std::unique_ptr<NtfsDirReader> reader(new NtfsDirReader(inodes, std::move(dir), inMetadataTree, volumeTag));
    s64 position = 0;
    if (ntfs_readdir(reader->dir_.get(), &position, reader.get(), Collect) != 0) {
        error = ERROR_FILE_CORRUPT;
        return nullptr;
    }
    // libntfs-3g hands out the index root's entries before the blocks below them, and the blocks
    // in the order they lie in the allocation; Windows walks the B+ tree in order. Sorting by the
    // index's own collation gives that order whatever the tree's depth.
    const ntfs_volume* vol = reader->dir_->vol;
    // Entries hold offsets, not pointers, because units_ reallocates while Collect grows it.
    // Pointers are formed only after collection ends.
    const auto units = [&](const Entry& e) { return reinterpret_cast<const ntfschar*>(reader->units_.data() + e.unitsAt); };
    // Stable, so names that collate equal keep the order the index gave them.
    std::stable_sort(reader->entries_.begin(), reader->entries_.end(), [&](const Entry& a, const Entry& b) {
        return ntfs_names_full_collate(units(a), a.unitsLength, units(b), b.unitsLength, IGNORE_CASE, vol->upcase,
                                       vol->upcase_len) < 0;
    });
    error = 0;
    return reader;
}

// Returns 0 for every name, skipped or kept, so that ntfs_readdir goes on through the whole index.
int NtfsDirReader::Collect(void* self, const std::uint16_t* name, int nameLength, int nameType, std::int64_t,
                           std::uint64_t reference, unsigned type) {
    if (nameType == FILE_NAME_DOS) return 0;           // 8.3 aliases: every file would be seen twice
    if (MREF(reference) < FILE_first_user) return 0;  // metadata files are not shown
    auto& reader = *static_cast<NtfsDirReader*>(self);
    // Converted into one buffer for the whole listing: the longest name (255 UTF-16 units) in any
    // multibyte encoding fits.
    char text[4096];
    char* out = text;
    // A name that cannot be converted, or converts to nothing, is silently left out of the
    // listing.
    const int length = ntfs_ucstombs(name, nameLength, &out, sizeof text);
    if (length <= 0) return 0;
    const std::string_view converted(text, static_cast<std::size_t>(length));
    if (converted == "." || converted == "..") return 0;
    Entry entry;
    entry.nameAt = static_cast<std::uint32_t>(reader.names_.size());
    entry.nameLength = static_cast<std::uint32_t>(converted.size());
    entry.reference = reference;
    entry.type = type;
    entry.unitsAt = static_cast<std::uint32_t>(reader.units_.size());
    entry.unitsLength = static_cast<std::uint32_t>(nameLength);
    // Each name is kept twice: converted, for NameOf comparisons, and as UTF-16, for the collation
    // sort.
    reader.units_.insert(reader.units_.end(), name, name + nameLength);
    reader.names_.append(converted);
    reader.entries_.push_back(entry);
    return 0;
}

void NtfsDirReader::Look(std::size_t index) {
    Entry& entry = entries_[index];
    if (entry.looked) return;
    entry.looked = true;
    // The index's guess is set before the open. If the record cannot be opened, the entry keeps
    // that guess with attributes 0 and size 0.
    entry.directory = entry.type == NTFS_DT_DIR;
    InodeRef child = inodes_.Open(MREF(entry.reference));
    if (!child) return;
    entry.attributes = le32_to_cpu(child->flags) & kShownAttributes;
    entry.size = static_cast<std::uint64_t>(child->data_size);
    entry.directory = IsDirectory(child.get());
    // If the record was reused after the index was written, its sequence number differs from the
    // one in the reference, and OpenLast refuses it.
    entry.sameRecord = le16_to_cpu(child->mrec->sequence_number) == MSEQNO(entry.reference);
    // Replacing open_ releases the previous entry's reference, so at most one child record is held
    // besides dir_.
    open_ = std::move(child);
    openIndex_ = index;
}

bool NtfsDirReader::NextView(EntryView& view) {
    if (next_ >= entries_.size()) return false;
    last_ = next_++;
    Look(last_);
    const Entry& entry = entries_[last_];
    view.name = NameOf(entry);
    // The directory bit comes from the record when it could be read, and from the index's guess
    // otherwise.
    view.attributes = entry.attributes | (entry.directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    view.size = entry.size;
    return true;
}

bool NtfsDirReader::Next(DirEntry& entry) { return NextCopied(entry); }

bool NtfsDirReader::Identity(DirectoryId& id) const {
    // The volume's tag together with this directory's record number; this always succeeds.
    id = DirectoryId{volumeTag_, dir_.Record()};
    return true;
}

// Keeps entries_ and what Look cached, so a second pass reads no record again. open_ is dropped
// because no entry is the last one any more.
bool NtfsDirReader::Rewind() {
    next_ = 0;
    last_ = kNone;
    open_.Reset();
    openIndex_ = kNone;
    return true;
}

InodeRef NtfsDirReader::OpenLast(std::string_view name) {
    if (last_ == kNone) return {};
    const Entry& entry = entries_[last_];
    // Only a record that still is the one the index names is the file the path would find.
    if (!entry.looked || !entry.sameRecord || NameOf(entry) != name) return {};
    // Another reference from the table to the record Look opened; it is not opened a second time.
    if (openIndex_ == last_) return open_.Share();
    // Reached after Rewind: Look found the entry already looked at and did not reopen it. The
    // sequence number is checked again, since the record may have been reused in the meantime.
    InodeRef child = inodes_.Open(MREF(entry.reference));
    if (!child || le16_to_cpu(child->mrec->sequence_number) != MSEQNO(entry.reference)) return {};
    return child;
}

std::unique_ptr<VolFile> NtfsDirReader::OpenEntry(const char* name, DWORD, DWORD, DWORD& error) {
    error = 0;
    InodeRef file = OpenLast(name);
    // A null result with error 0 means the caller falls back to opening by path.
    if (!file) return nullptr;  // opened by its path instead
    if (IsDirectory(file.get())) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // A file counts as metadata when it lies below $Extend or its record number is below
    // FILE_first_user.
    const bool metadata = inMetadataTree_ || file.Record() < FILE_first_user;
    return std::make_unique<NtfsFile>(std::move(file), metadata);
}

std::unique_ptr<DirReader> NtfsDirReader::OpenSubdirectory(std::string_view name, DWORD& error) {
    error = 0;
    InodeRef subdirectory = OpenLast(name);
    if (!subdirectory || !IsDirectory(subdirectory.get())) return nullptr;  // opened by its path instead
    // Recurses with the same table, tag and metadata flag. A file found under this name yields
    // nullptr with error 0.
    return Read(inodes_, std::move(subdirectory), inMetadataTree_, volumeTag_, error);
}

}  // namespace dos
