// SPDX-License-Identifier: GPL-2.0-or-later
// Cluster bitmaps as volumes lay them out: bit n % 8 of byte n / 8 stands for cluster n, set when
// the cluster is in use. The bit operations work on any such bytes (a volume's own, a reply, a
// chunk of one); ClusterBitmap holds a whole volume's in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace dos {

// Sets (inUse) or clears the bits of clusters [first, first + count) in bits.
void MarkClusterBits(std::uint8_t* bits, std::int64_t first, std::int64_t count, bool inUse);
// Whether every bit of clusters [first, first + count) in bits is set (inUse) or clear.
bool ClusterBitsAre(const std::uint8_t* bits, std::int64_t first, std::int64_t count, bool inUse);
// How many bits of clusters [first, first + count) in bits are set (inUse) or clear.
std::int64_t CountClusterBits(const std::uint8_t* bits, std::int64_t first, std::int64_t count, bool inUse);

class ClusterBitmap {
public:
    // Every cluster free; the bits past the last cluster in the last byte set (pastEndInUse), as
    // a bitmap reply shows them, or clear.
    explicit ClusterBitmap(std::int64_t clusters, bool pastEndInUse = true);

    std::int64_t Clusters() const { return clusters_; }
    // Marks [lcn, lcn + count), cut to the volume.
    void Mark(std::int64_t lcn, std::int64_t count, bool inUse);
    // A cluster outside the volume reads as in use.
    bool IsUsed(std::int64_t lcn) const;
    // Whether [lcn, lcn + count) lies on the volume and is all marked in use (inUse) or free.
    bool AllMarked(std::int64_t lcn, std::int64_t count, bool inUse) const;
    const std::vector<std::uint8_t>& Bytes() const { return bits_; }

private:
    std::int64_t clusters_;
    std::vector<std::uint8_t> bits_;
};

}  // namespace dos
