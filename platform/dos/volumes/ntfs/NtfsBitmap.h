// SPDX-License-Identifier: GPL-2.0-or-later
// $Bitmap of a mounted NTFS volume, kept in memory as it is read: the volume is held exclusively,
// so only this program changes it, and every change is written through at once. Loaded in
// chunks on first use, so memory grows with the part of the volume looked at.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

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
    // The clusters marked free; -1 when the bitmap cannot be read.
    std::int64_t FreeClusters();

private:
    static constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
    // The chunk holding byte, read on first use; nullptr when it cannot be read.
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

    _ntfs_volume* vol_;
    std::int64_t clusters_;
    std::int64_t bytes_;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
};

// Runs of clusters that do not overlap, kept in order: what pending moves claimed or left.
class ClusterRunSet {
public:
    bool Empty() const { return runs_.empty(); }
    void Clear() {
        runs_.clear();
        clusters_ = 0;
    }
    // Adds a run that meets none of the set.
    void Add(std::int64_t lcn, std::int64_t length);
    // Whether [lcn, lcn + count) meets a run of the set.
    bool Meets(std::int64_t lcn, std::int64_t count) const;
    // Sets (inUse) or clears in bits (bit 0: cluster first) the clusters of [first, first + count)
    // in the set.
    void MarkIn(std::int64_t first, std::int64_t count, std::uint8_t* bits, bool inUse = true) const;
    std::vector<ClusterRun> Runs() const;
    std::int64_t Clusters() const { return clusters_; }

private:
    std::map<std::int64_t, std::int64_t> runs_;  // first LCN -> length
    std::int64_t clusters_ = 0;
};

}  // namespace dos
