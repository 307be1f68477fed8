// SPDX-License-Identifier: GPL-2.0-or-later
// The identities of the directories a walk has entered: a set that a walk asks once per
// directory. Open addressing in a power-of-two table, so a lookup costs a multiplication and a
// shift, where a general hash table divides.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dos/Volume.h"

namespace dos {

class DirectorySet {
public:
    DirectorySet() { Clear(); }
    // Adds id; false when it was there already.
    bool Insert(const DirectoryId& id) {
        if (2 * (size_ + 1) > slots_.size()) Grow();
        const std::uint64_t device = id.device | kUsed;
        Slot& slot = Find(device, id.inode);
        if (slot.Used()) return false;
        slot = Slot{device, id.inode};
        ++size_;
        return true;
    }
    void Clear() {
        slots_.assign(kFirstSize, Slot{});
        bits_ = kFirstBits;
        size_ = 0;
    }

private:
    static constexpr unsigned kFirstBits = 6;
    static constexpr std::size_t kFirstSize = std::size_t{1} << kFirstBits;

    // Sixteen bytes a slot, so that more of the table stays in the cache: a slot in use has the
    // top bit of its device number set, a bit no device number uses.
    static constexpr std::uint64_t kUsed = std::uint64_t{1} << 63;
    struct Slot {
        std::uint64_t device = 0;  // with kUsed
        std::uint64_t inode = 0;
        bool Used() const { return (device & kUsed) != 0; }
    };

    Slot& Find(std::uint64_t device, std::uint64_t inode) {
        const std::uint64_t mixed = (inode ^ (device * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
        std::size_t index = static_cast<std::size_t>(mixed >> (64 - bits_));
        const std::size_t mask = slots_.size() - 1;
        while (slots_[index].Used() && (slots_[index].device != device || slots_[index].inode != inode)) {
            index = (index + 1) & mask;
        }
        return slots_[index];
    }
    void Grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        ++bits_;
        for (const Slot& slot : old) {
            if (slot.Used()) Find(slot.device, slot.inode) = slot;
        }
    }

    std::vector<Slot> slots_;
    unsigned bits_ = kFirstBits;
    std::size_t size_ = 0;
};

}  // namespace dos
