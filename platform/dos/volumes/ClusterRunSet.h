// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"

namespace dos {

// Clusters that pending moves claimed or left: a run is added for every piece moved, thousands
// between two commits, and asked after at every move. Kept as bits in pages of their own (one for
// each stretch of clusters the moves touch), so that adding a piece or asking after a range sets
// or reads a few bits, whatever the number of pieces.
class ClusterRunSet {
public:
    ClusterRunSet() = default;
    ClusterRunSet(const ClusterRunSet&) = delete;
    ClusterRunSet& operator=(const ClusterRunSet&) = delete;

    bool Empty() const { return clusters_ == 0; }
    void Clear() {
        pages_.clear();
        clusters_ = 0;
    }
    // Adds a run that meets none of the set.
    void Add(std::int64_t lcn, std::int64_t length);
    // Whether [lcn, lcn + count) meets a run of the set.
    bool Meets(std::int64_t lcn, std::int64_t count) const;
    // Sets (inUse) or clears in bits (bit 0: cluster first) the clusters of [first, first + count)
    // in the set.
    void MarkIn(std::int64_t first, std::int64_t count, std::uint8_t* bits, bool inUse = true) const;
    // The set as runs, in order, neighbours joined.
    std::vector<ClusterRun> Runs() const;
    std::int64_t Clusters() const { return clusters_; }
    // The runs given (in order, not overlapping), less the clusters of the set.
    std::vector<ClusterRun> Outside(const std::vector<ClusterRun>& runs) const;

private:
    static constexpr std::int64_t kPageClusters = std::int64_t{1} << 16;
    static constexpr std::int64_t kPageWords = kPageClusters / 64;
    // The page holding cluster lcn's bit, made when create is set; nullptr if there is none.
    std::uint64_t* Page(std::int64_t lcn, bool create) const;
    // Calls visit(from, to) for each run of set bits within [first, end), in order.
    template <typename Visit>
    void ForEachRun(std::int64_t first, std::int64_t end, Visit visit) const;

    mutable std::map<std::int64_t, std::unique_ptr<std::uint64_t[]>> pages_;  // by first cluster
    std::int64_t clusters_ = 0;
};

}  // namespace dos
