// SPDX-License-Identifier: GPL-2.0-or-later
// $Bitmap of a mounted NTFS volume, read in chunks as it is asked for: the volume is held
// exclusively, so only this program changes it, and every change is written through at once, so
// a chunk can be dropped at any time and read again. A few chunks are kept, the ones used last:
// memory does not grow with the volume (a 16 TiB volume's bitmap is 512 MiB).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dos/volumes/ClusterRunSet.h"
#include "platform/dos/volumes/RunRemap.h"

struct _ntfs_volume;

namespace dos {

class VolumeBitmap {
public:
    explicit VolumeBitmap(_ntfs_volume* vol);

    std::int64_t Clusters() const { return clusters_; }
    // Whether every cluster of [lcn, lcn + count) lies on the volume and is marked in use (inUse)
    // or free (!inUse). False also when the bitmap cannot be read.
    bool AllMarked(std::int64_t lcn, std::int64_t count, bool inUse);
    // Copies count bytes of the bitmap from byte first on (bit 0 of byte 0: cluster 0) into out;
    // false when they cannot be read.
    bool Read(std::int64_t first, std::int64_t count, std::uint8_t* out);
    // Marks the clusters of runs in use (inUse) or free, with as few writes as the runs allow:
    // runs close to one another share one write. False when the bitmap could not be written.
    bool Mark(std::vector<ClusterRun> runs, bool inUse);
    // The first cluster of the last count clusters marked free, one after another, that usable
    // accepts (the middle cluster left out: old Windows keep a copy of the boot sector there); -1
    // where there are none. From the end of the volume, where a free region is looked for last.
    std::int64_t LastFree(std::int64_t count, const std::function<bool(std::int64_t, std::int64_t)>& usable);
    // The clusters marked free; -1 when the bitmap cannot be read. Counted once, through the whole
    // bitmap, and kept up to date by Mark from then on.
    std::int64_t FreeClusters();
    // The stretches of free clusters that hold the free parts of the runs given (in order; a part
    // in use again is left out), each reaching at most reach clusters past either end of its part:
    // what is free around clusters freed, to be trimmed with them in few pieces rather than one a
    // cluster.
    std::vector<ClusterRun> FreeStretches(const std::vector<ClusterRun>& runs, std::int64_t reach);

private:
    static constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
    static constexpr std::size_t kChunksKept = 16;
    // The chunk holding byte, read where it is not kept (another dropped for it); nullptr when it
    // cannot be read. Valid until the next call.
    std::uint8_t* Chunk(std::int64_t byte);
    // Calls visit(bits, first, n) for each piece of [lcn, lcn + count) that one chunk holds (bit
    // first of bits: its first cluster), until visit returns false; false then or when a chunk
    // cannot be read.
    template <typename Visit>
    bool ForEachPiece(std::int64_t lcn, std::int64_t count, Visit visit);
    std::uint8_t* Byte(std::int64_t byte) {
        std::uint8_t* chunk = Chunk(byte);
        return chunk == nullptr ? nullptr : chunk + byte % kChunkBytes;
    }

    struct Kept {
        std::int64_t index = -1;  // of the chunk held, -1: none
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint64_t used = 0;   // when last asked for
    };

    _ntfs_volume* vol_;
    std::int64_t clusters_;
    std::int64_t bytes_;
    std::vector<Kept> kept_;
    std::uint64_t clock_ = 0;
    std::int64_t free_ = -1;  // clusters marked free, -1 until counted
};

}  // namespace dos
