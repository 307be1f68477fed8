// SPDX-License-Identifier: GPL-2.0-or-later
// Moves made but not yet committed: files whose new mappings are held here (their data is copied,
// or waits in a batch of copies, but nothing on disk points at the copies yet), the clusters the
// copies went to, and the clusters the files left, still marked in use. The commit puts them on
// disk in the one order that keeps every instant of a crash safe: the journal entry (on the host,
// synced), the copies still waiting and the claims of the copies' clusters, a barrier (copies and
// claims are on disk), the mapping records, a barrier (the mappings are on disk), the old clusters
// freed, a barrier, and the journal entry retired.
//
// A mapping need only fit its records at a commit, not after each move: moving a record's first
// run far away can lengthen the next run's LCN delta by a byte that a record filled to the brim
// does not have, while the moves to come join its runs into one. A record that cannot take its
// new pairs yet keeps its moves waiting (copies made, claims held in memory, old clusters in use)
// while the other records and files are committed; its moves go with a later commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsCopies.h"
#include "platform/dos/volumes/ntfs/NtfsInodes.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"

namespace dos {

class PendingMoves {
public:
    bool Empty() const { return files_.empty(); }
    // What was moved since the last commit (moves a commit left waiting do not count): the
    // commit's bounds are measured on it.
    std::size_t FreshFiles() const { return fresh_.size(); }
    bool HoldsFresh(std::uint64_t record) const { return fresh_.count(record) != 0; }
    std::int64_t FreshClusters() const { return freshClusters_; }
    // Seconds since the oldest move made after the last commit.
    double Age() const;
    // A file with moves not yet committed: its mapping as it will be, the records that will hold
    // it (unchanged in memory until the commit), and for each record the pieces moved in its range.
    struct File {
        InodeRef inode;
        DataMapping mapping;
        std::vector<MappingRecord> records;
        std::vector<std::vector<MovedPiece>> moved;  // parallel to records
        // Whether a record's range cannot take its pairs even once the file's moves are made:
        // the mapping then grows into new extent records at the commit (see NtfsGrowth.h).
        bool grows = false;
    };
    // The file's uncommitted moves, or nullptr.
    const File* Find(std::uint64_t record) const;
    // Whether [lcn, lcn + count) meets clusters a pending move left: the mapping on disk still
    // points there, so nothing may be copied onto them before the commit.
    bool MeetsMovedOff(std::int64_t lcn, std::int64_t count) const { return movedOff_.Meets(lcn, count); }
    // Whether [lcn, lcn + count) meets clusters claimed by a pending move.
    bool MeetsClaims(std::int64_t lcn, std::int64_t count) const { return claimed_.Meets(lcn, count); }
    // The bitmap of [first, first + count) in bits (bit 0: cluster first) with the moves made:
    // their targets in use and, with showFreed, the clusters that moves since the last commit left
    // shown free (a move onto those commits first). Clusters left by moves that a commit kept
    // waiting stay in use.
    void ShowMoves(std::int64_t first, std::int64_t count, std::uint8_t* bits, bool showFreed) const {
        if (showFreed) freeable_.MarkIn(first, count, bits, false);
        claimed_.MarkIn(first, count, bits, true);
    }
    std::int64_t ClaimedClusters() const { return claimed_.Clusters(); }

    // Copies the data of a move (now, or in a batch made before the commit's first barrier). False
    // on an error: the device is then given up and every pending move dropped.
    bool Copy(NtfsMount& mount, const std::vector<MovedPiece>& moved);
    // Records a move whose data is copied: the file's mapping after it and the records that hold
    // it, what it moved, and whether the mapping grows.
    void Add(const InodeRef& inode, DataMapping mapping, std::vector<MappingRecord> records,
             const std::vector<MovedPiece>& moved, bool grows);

    // Puts on disk every pending move whose records can take their new mapping, written ahead to
    // journal when there is one (see CommitJournal.h).
    enum class Committed {
        Done,
        // The journal entry could not be written (errno says why): nothing of the commit reached
        // the volume, and every pending move is dropped (their files stay as the disk holds them).
        JournalFailed,
        // A barrier or a write to the volume failed: the device is given up and nothing pending
        // reaches the disk after the failure (the journal entry finishes the commit at the next run).
        DeviceFailed,
    };
    Committed Commit(NtfsMount& mount, VolumeBitmap& bitmap, JournalFile* journal);
    // Gives back where the volume lies (see NtfsMount::Trim) the clusters that commits freed and
    // that are still free; a commit does so itself once they add up to kTrimBatchBytes.
    void TrimFreed(NtfsMount& mount, VolumeBitmap& bitmap);
    static constexpr std::int64_t kTrimBatchBytes = std::int64_t{4} << 30;
    // Forgets the moves a commit left waiting (their files stay as the disk holds them); their
    // claims, never written, are given back.
    void DropWaiting(NtfsMount& mount);

private:
    void Clear();
    bool Fail(NtfsMount& mount);

    std::map<std::uint64_t, File> files_;
    ClusterCopies copies_;
    ClusterRunSet claimed_;
    ClusterRunSet movedOff_;
    ClusterRunSet freeable_;  // left by moves made since the last commit
    ClusterRunSet trimLater_;  // freed by commits, not yet given back
    std::set<std::uint64_t> fresh_;
    std::int64_t freshClusters_ = 0;
    double since_ = 0;  // seconds, of the oldest move made after the last commit
    // Of the last journal entry written; begun from the clock, so that no two runs' entries share one.
    std::uint32_t generation_ = static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
};

}  // namespace dos
