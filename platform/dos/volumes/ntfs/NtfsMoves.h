// SPDX-License-Identifier: GPL-2.0-or-later
// Moves made but not yet committed: files whose new mappings are held here (their data is copied,
// or waits in a batch of copies, but nothing on disk points at the copies yet), the clusters the
// copies went to, and the clusters the files left, still marked in use. The commit puts them on
// disk in the one order that keeps every instant of a crash safe: the copies still waiting and the
// claims of the copies' clusters, a barrier (copies and claims are on disk), the mapping records,
// a barrier (the mappings are on disk), and only then the old clusters freed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsCopies.h"
#include "platform/dos/volumes/ntfs/NtfsInodes.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"

namespace dos {

class PendingMoves {
public:
    bool Empty() const { return files_.empty(); }
    std::size_t Files() const { return files_.size(); }
    bool Holds(std::uint64_t record) const { return files_.count(record) != 0; }
    // Clusters copied by the pending moves.
    std::int64_t Clusters() const { return claimed_.Clusters(); }
    // Seconds since the oldest pending move.
    double Age() const;
    // A file with moves not yet committed: its mapping as it will be, and the records that will
    // hold it (unchanged in memory until the commit).
    struct File {
        InodeRef inode;
        DataMapping mapping;
        std::vector<MappingRecord> records;
    };
    // The file's uncommitted moves, or nullptr.
    const File* Find(std::uint64_t record) const;
    // Whether [lcn, lcn + count) meets clusters a pending move left: the mapping on disk still
    // points there, so nothing may be copied onto them before the commit.
    bool MeetsMovedOff(std::int64_t lcn, std::int64_t count) const { return movedOff_.Meets(lcn, count); }

    // Whether [lcn, lcn + count) meets clusters claimed by a pending move.
    bool MeetsClaims(std::int64_t lcn, std::int64_t count) const { return claimed_.Meets(lcn, count); }
    // Sets in bits (bit 0: cluster first) the clusters of [first, first + count) that pending
    // moves claimed: the bitmap as it will be once they are committed.
    void MarkClaims(std::int64_t first, std::int64_t count, std::uint8_t* bits) const {
        claimed_.MarkIn(first, count, bits);
    }

    // Copies the data of a move (now, or in a batch made before the commit's first barrier). False
    // on an error: the device is then given up and every pending move dropped.
    bool Copy(NtfsMount& mount, const std::vector<MovedPiece>& moved);
    // Records a move whose data is copied: the file's mapping after it and the records that hold
    // it, and what it moved.
    void Add(const InodeRef& inode, DataMapping mapping, std::vector<MappingRecord> records,
             const std::vector<MovedPiece>& moved);

    // Puts every pending move on disk. False when a barrier or a write failed: the device is then
    // given up and nothing pending reaches the disk after the failure.
    bool Commit(NtfsMount& mount, VolumeBitmap& bitmap);

private:
    void Clear();
    bool Fail(NtfsMount& mount);

    std::map<std::uint64_t, File> files_;
    ClusterCopies copies_;
    ClusterRunSet claimed_;
    ClusterRunSet movedOff_;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace dos
