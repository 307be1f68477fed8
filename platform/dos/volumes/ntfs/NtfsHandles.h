// SPDX-License-Identifier: GPL-2.0-or-later
// libntfs-3g's objects owned as the layer owns every handle: an open attribute, an inode opened
// for a moment, and memory the library allocates for its caller (runlists, names, log pages).
#pragma once

#include <cstdlib>

#include "platform/UniqueHandle.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

struct AttrTraits {
    using Value = ntfs_attr*;
    static Value Invalid() { return nullptr; }
    static void Close(Value na) { ntfs_attr_close(na); }
};

// An inode opened on its own, outside the table of the files the volume has open.
struct InodeTraits {
    using Value = ntfs_inode*;
    static Value Invalid() { return nullptr; }
    static void Close(Value ni) { ntfs_inode_close(ni); }
};

template <typename T>
struct LibraryMemoryTraits {
    using Value = T*;
    static Value Invalid() { return nullptr; }
    static void Close(Value memory) { std::free(memory); }
};

using AttrHandle = plat::UniqueHandle<AttrTraits>;
using InodeHandle = plat::UniqueHandle<InodeTraits>;
template <typename T>
using LibraryMemory = plat::UniqueHandle<LibraryMemoryTraits<T>>;

}  // namespace dos
