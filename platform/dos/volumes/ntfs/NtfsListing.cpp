// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsListing.h"

#include <cstdlib>
#include <string>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

using namespace plat;

namespace {

std::string Utf8Name(const ntfschar* name, int length) {
    char* out = nullptr;
    int n = ntfs_ucstombs(name, length, &out, 0);
    std::string text = n >= 0 && out != nullptr ? std::string(out, static_cast<std::size_t>(n)) : std::string();
    std::free(out);
    return text;
}

struct RawEntry {
    std::string name;
    u64 record;
    unsigned type;
};

int CollectEntry(void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF mref, const unsigned dtType) {
    if (nameType == FILE_NAME_DOS) return 0;  // 8.3 aliases: every file would be seen twice
    auto* entries = static_cast<std::vector<RawEntry>*>(context);
    std::string text = Utf8Name(name, nameLength);
    if (text.empty() || text == "." || text == "..") return 0;
    if (MREF(mref) < FILE_first_user) return 0;  // metadata files are not shown
    entries->push_back({std::move(text), MREF(mref), dtType});
    return 0;
}

bool IsDirectory(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

}  // namespace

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
            ntfschar* uname = nullptr;
            int ulen = ntfs_mbstoucs(path[i].c_str(), &uname);
            if (ulen > 0) {
                // Names compare as Windows compares them: without regard to letter case.
                const bool sensitive = NVolCaseSensitive(vol);
                NVolClearCaseSensitive(vol);
                next = ntfs_inode_lookup_by_name(dir.get(), uname, ulen);
                if (sensitive) NVolSetCaseSensitive(vol);
            }
            std::free(uname);
        }
        if (!isDir || next == static_cast<u64>(-1)) {
            error = (i + 1 == path.size() && isDir) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return 0;
        }
        current = MREF(next);
    }
    error = 0;
    return current;
}

bool ListDirectory(InodeTable& inodes, ntfs_inode* dir, std::vector<DirEntry>& entries) {
    std::vector<RawEntry> raw;
    s64 pos = 0;
    if (ntfs_readdir(dir, &pos, &raw, CollectEntry) != 0) return false;
    entries.clear();
    entries.reserve(raw.size());
    for (const RawEntry& r : raw) {
        DirEntry entry;
        entry.name = r.name;
        bool directory = r.type == NTFS_DT_DIR;
        if (InodeRef child = inodes.Open(r.record)) {
            const DWORD flags = le32_to_cpu(child->flags);
            entry.attributes = flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE |
                                        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED);
            entry.size = static_cast<std::uint64_t>(child->data_size);
            directory = IsDirectory(child.get());
        }
        if (directory) entry.attributes |= FILE_ATTRIBUTE_DIRECTORY;
        entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace dos
