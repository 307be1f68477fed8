// SPDX-License-Identifier: GPL-2.0-or-later
// A mapping that grows into new extent records, as NTFS grows one. A record whose range cannot
// take its pairs once the file's moves are made (a sparse or compressed file keeps a pair for
// every run and every hole; any file whose new first LCN needs a byte more than its full record
// has) keeps the longest start of its range that fits; the rest goes to new extent records, each
// holding the next part of the range, and the base record's attribute list names them (made
// where the file had none; moved out to clusters of its own where the base record cannot hold
// it). A compressed file's ranges are cut where compression units meet.
//
// Each step is a whole, valid volume for any reader, written in this order, a barrier between two
// (phases, see JournaledRecord): the new records, in use in $MFT's bitmap, that nothing names yet;
// $MFT's record 0 where $MFT grew to hold them; the base record, whose list names them beside the
// old records' full ranges (both map the same data: the copies are on disk); the old records,
// their ranges shortened. The extent records a file no longer needs are kept (an empty one would
// need the list changed again, for a few hundred bytes of $MFT).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"
#include "platform/dos/volumes/ntfs/NtfsMftRecords.h"

struct _ntfs_inode;
struct _ntfs_volume;

namespace dos {

// The first LCN of count clusters free on the volume that nothing claims and that usable(lcn,
// count) accepts, or -1.
using ClusterFinder = std::function<std::int64_t(std::int64_t count, const std::function<bool(std::int64_t, std::int64_t)>& usable)>;

class MappingGrowth {
public:
    MappingGrowth(_ntfs_volume* vol, MftRecordSource& records, ClusterFinder find)
        : vol_(vol), records_(records), find_(std::move(find)) {}

    // Stages in update the file's records marked in split (their pieces of runs did not fit),
    // each cut where its pairs fill it, with the new extent records for the rest and the base
    // record's attribute list. False, and update as it was, when NTFS cannot hold the mapping
    // (no MFT record can be taken, the base record cannot hold the list's attribute).
    bool Grow(_ntfs_inode* base, const std::vector<MappingRecord>& records, const std::vector<ClusterRun>& runs,
              const std::vector<bool>& split, MappingUpdate& update);

    // What the commit writes besides the records: attribute lists moved to clusters of their own
    // (written before the first barrier, their clusters claimed) and the clusters they left.
    struct Block {
        std::int64_t lcn;
        std::vector<std::uint8_t> bytes;  // whole clusters
    };
    const std::vector<Block>& Blocks() const { return blocks_; }
    const std::vector<ClusterRun>& Claims() const { return claims_; }
    const std::vector<ClusterRun>& Frees() const { return frees_; }
    bool Empty() const { return lists_.empty(); }

    // Once the records are written: libntfs-3g's copies of the lists brought in step.
    void Written();

private:
    struct Attempt;
    bool TryGrow(Attempt& attempt, std::int64_t reserve);
    bool PlaceList(Attempt& attempt, std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& list);

    struct ListChange {
        _ntfs_inode* base;
        std::vector<std::uint8_t> bytes;
    };
    _ntfs_volume* vol_;
    MftRecordSource& records_;
    ClusterFinder find_;
    std::vector<Block> blocks_;
    std::vector<ClusterRun> claims_, frees_;
    std::vector<ListChange> lists_;
};

}  // namespace dos
