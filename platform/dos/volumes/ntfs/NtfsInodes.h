// SPDX-License-Identifier: GPL-2.0-or-later
// Open NTFS inodes, shared: libntfs-3g must never hold one record open twice, so every user of a
// record holds a reference from this table, and the inode closes with the last one.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

struct _ntfs_inode;
struct _ntfs_volume;

namespace dos {

class InodeTable;

// One reference to an open inode; empty when the record could not be opened.
class InodeRef {
public:
    InodeRef() = default;
    InodeRef(InodeRef&& other) noexcept { *this = std::move(other); }
    InodeRef& operator=(InodeRef&& other) noexcept;
    InodeRef(const InodeRef&) = delete;
    InodeRef& operator=(const InodeRef&) = delete;
    ~InodeRef() { Reset(); }

    _ntfs_inode* get() const { return inode_; }
    _ntfs_inode* operator->() const { return inode_; }
    explicit operator bool() const { return inode_ != nullptr; }
    std::uint64_t Record() const { return record_; }
    // Another reference to the same inode.
    InodeRef Share() const;
    void Reset();

private:
    friend class InodeTable;
    InodeRef(InodeTable* table, std::uint64_t record, _ntfs_inode* inode)
        : table_(table), record_(record), inode_(inode) {}

    InodeTable* table_ = nullptr;
    std::uint64_t record_ = 0;
    _ntfs_inode* inode_ = nullptr;
};

class InodeTable {
public:
    InodeTable() = default;
    ~InodeTable() { CloseAll(); }
    InodeTable(const InodeTable&) = delete;
    InodeTable& operator=(const InodeTable&) = delete;

    void SetVolume(_ntfs_volume* vol) { vol_ = vol; }
    // A reference to the record's inode, opened on first use; empty when it cannot be opened.
    InodeRef Open(std::uint64_t record);
    // Closes every inode (unmount); references still held become empty in effect.
    void CloseAll();

private:
    friend class InodeRef;
    void Release(std::uint64_t record);

    struct Entry {
        _ntfs_inode* inode;
        int references;
    };
    _ntfs_volume* vol_ = nullptr;
    std::unordered_map<std::uint64_t, Entry> open_;
};

}  // namespace dos
