// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsInodes.h"

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

// This reference's own inode is released first. The swap then leaves other holding no table and no
// inode; record_ matters only while inode_ is set.
InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
    if (this != &other) {
        Reset();
        std::swap(table_, other.table_);
        std::swap(record_, other.record_);
        std::swap(inode_, other.inode_);
    }
    return *this;
}

// Sharing goes through the table, so the same inode gains one more reference instead of being
// opened a second time. An empty reference shares as empty.
InodeRef InodeRef::Share() const {
    if (table_ == nullptr) return {};
    return table_->Open(record_);
}

void InodeRef::Reset() {
    if (table_ != nullptr && inode_ != nullptr) table_->Release(record_);
    table_ = nullptr;
    inode_ = nullptr;
}

// The library opens each record only once. Later opens count references on the same inode, and
// Release closes it when the count reaches zero.
InodeRef InodeTable::Open(std::uint64_t record) {
    if (vol_ == nullptr) return {};
    auto it = open_.find(record);
    if (it != open_.end()) {
        ++it->second.references;
        return InodeRef(this, record, it->second.inode);
    }
    ntfs_inode* ni = ntfs_inode_open(vol_, record);
    if (ni == nullptr) return {};
    open_.emplace(record, Entry{ni, 1});
    return InodeRef(this, record, ni);
}

void InodeTable::Release(std::uint64_t record) {
    auto it = open_.find(record);
    if (it == open_.end() || --it->second.references > 0) return;
    ntfs_inode_close(it->second.inode);
    open_.erase(it);
}

// Every inode is closed, whatever its count. References still held afterwards find no entry, so
// their Release does nothing.
void InodeTable::CloseAll() {
    for (auto& [record, entry] : open_) ntfs_inode_close(entry.inode);
    open_.clear();
}

}  // namespace dos
