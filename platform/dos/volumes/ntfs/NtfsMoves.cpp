// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsMoves.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/dos/volumes/ntfs/NtfsGrowth.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsMftRecords.h"
#include "platform/dos/volumes/ntfs/NtfsRecords.h"

namespace dos {

namespace {

// A clock read at every move: the coarse one, a few milliseconds apart, costs the least to read.
double Seconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

const PendingMoves::File* PendingMoves::Find(std::uint64_t record) const {
    auto it = files_.find(record);
    return it == files_.end() ? nullptr : &it->second;
}

double PendingMoves::Age() const {
    if (fresh_.empty()) return 0;
    return Seconds() - since_;
}

void PendingMoves::Add(const InodeRef& inode, DataMapping mapping, std::vector<MappingRecord> records,
                       const std::vector<MovedPiece>& moved, bool grows) {
    if (fresh_.empty()) since_ = Seconds();
    fresh_.insert(inode.Record());
    auto it = files_.find(inode.Record());
    if (it == files_.end()) {
        File file{inode.Share(), std::move(mapping), std::move(records), {}};
        file.moved.resize(file.records.size());
        it = files_.emplace(inode.Record(), std::move(file)).first;
    } else {
        it->second.mapping = std::move(mapping);
    }
    File& file = it->second;
    file.grows = file.grows || grows;
    for (const MovedPiece& piece : moved) {
        claimed_.Add(piece.to, piece.length);
        movedOff_.Add(piece.from, piece.length);
        freeable_.Add(piece.from, piece.length);
        freshClusters_ += piece.length;
        // Each record's share of the piece goes with that record's commit.
        for (std::size_t r = 0; r < file.records.size(); ++r) {
            const std::int64_t from = std::max(piece.vcn, file.records[r].firstVcn);
            const std::int64_t to = std::min(piece.vcn + piece.length, file.records[r].lastVcn + 1);
            if (from < to) {
                const std::int64_t skip = from - piece.vcn;
                file.moved[r].push_back({piece.from + skip, piece.to + skip, to - from, from});
            }
        }
    }
}

bool PendingMoves::Copy(NtfsMount& mount, const std::vector<MovedPiece>& moved) {
    for (const MovedPiece& piece : moved) {
        if (!copies_.Copy(mount, piece.from, piece.to, piece.length)) return Fail(mount);
    }
    return true;
}

bool PendingMoves::Fail(NtfsMount& mount) {
    mount.GiveUp();
    Clear();
    return false;
}

PendingMoves::Committed PendingMoves::Commit(NtfsMount& mount, VolumeBitmap& bitmap, JournalFile* journal) {
    if (Empty()) return Committed::Done;
    ntfs_volume* vol = mount.Volume();
    const auto fail = [&] {
        Fail(mount);
        return Committed::DeviceFailed;
    };
    // Which records take their new pairs now; the moves of the others wait, but for a file whose
    // mapping must grow: its records that cannot take their pairs are cut, and new extent records
    // take the rest (see NtfsGrowth.h).
    MappingUpdate update(vol);
    MftRecordSource records(vol);
    MappingGrowth growth(vol, records, [&](std::int64_t count, const std::function<bool(std::int64_t, std::int64_t)>& usable) {
        return bitmap.LastFree(count, [&](std::int64_t lcn, std::int64_t n) {
            return !claimed_.Meets(lcn, n) && !movedOff_.Meets(lcn, n) && usable(lcn, n);
        });
    });
    ClusterRunSet claims, frees;
    std::map<std::uint64_t, std::vector<bool>> committing;
    JournalEntry entry;
    for (auto& [number, file] : files_) {
        std::vector<bool>& takes = committing[number];
        std::vector<bool> split(file.records.size(), false);
        bool splits = false;
        for (std::size_t r = 0; r < file.records.size(); ++r) {
            takes.push_back(!file.moved[r].empty() && update.Stage(file.records[r], file.mapping.runs));
            split[r] = file.grows && !file.moved[r].empty() && !takes.back();
            splits = splits || split[r];
        }
        if (splits && growth.Grow(file.inode.get(), file.records, file.mapping.runs, split, update)) {
            for (std::size_t r = 0; r < file.records.size(); ++r) takes[r] = takes[r] || split[r];
        }
        for (std::size_t r = 0; r < file.records.size(); ++r) {
            if (!takes[r]) continue;
            for (const MovedPiece& piece : file.moved[r]) {
                claims.Add(piece.to, piece.length);
                frees.Add(piece.from, piece.length);
                entry.moves.push_back({file.records[r].holder->mft_no, piece.from, piece.to, piece.length});
            }
        }
    }
    fresh_.clear();
    freshClusters_ = 0;
    freeable_.Clear();
    if (claims.Empty()) return Committed::Done;  // every move waits: nothing to write yet
    for (const ClusterRun& run : growth.Claims()) claims.Add(run.lcn, run.length);
    for (const ClusterRun& run : growth.Frees()) frees.Add(run.lcn, run.length);

    if (!records.StageGrowth(update, 2) || !update.Prepare(entry.records)) return fail();
    // Written ahead: a crash at any instant from here on leaves what the next run needs to prove
    // the volume is as this commit left it, and to finish the commit or undo it, whatever the
    // device tore.
    if (journal != nullptr) {
        entry.volume = mount.Shape();
        entry.device = mount.Device().Key();
        for (const auto& [number, file] : files_) {
            const std::vector<bool>& takes = committing[number];
            const bool commits = std::find(takes.begin(), takes.end(), true) != takes.end();
            const std::uint64_t base = number;  // (a structured binding is no lambda's to capture)
            const bool written = std::any_of(entry.records.begin(), entry.records.end(),
                                             [base](const JournaledRecord& record) { return record.number == base; });
            if (!commits || written) continue;
            JournaledRecord witness;
            witness.number = base;
            std::vector<std::uint8_t> bytes;
            if (!RecordPieces(vol, base, witness.pieces) || !ReadPieces(vol, witness.pieces, bytes)) return fail();
            witness.before = SectorHashes(bytes.data(), bytes.size());
            entry.witnesses.push_back(std::move(witness));
        }
        entry.claimed = claims.Runs();
        entry.freed = frees.Runs();
        entry.takenRecords = records.Taken();
        for (const MappingGrowth::Block& block : growth.Blocks()) {
            entry.blocks.push_back({block.lcn, static_cast<std::int64_t>(block.bytes.size()) >> vol->cluster_size_bits,
                                    SectorHashes(block.bytes.data(), block.bytes.size())});
        }
        if (!journal->Replace(EncodeEntry(entry, ++generation_))) {
            // Nothing of this commit is on the volume: its copies lie in clusters still free there.
            const int err = errno;
            DropWaiting(mount);
            errno = err;
            return Committed::JournalFailed;
        }
    }
    // The copies and the claims of their clusters first: no mapping may point at a copy that a
    // crash could still take away, or at clusters the bitmap shows free.
    // So are the attribute lists moved to clusters of their own, and the MFT records taken.
    if (!copies_.Flush(mount) || !bitmap.Mark(claims.Runs(), true)) return fail();
    for (const MappingGrowth::Block& block : growth.Blocks()) {
        const auto size = static_cast<std::int64_t>(block.bytes.size());
        if (vol->dev->d_ops->pwrite(vol->dev, block.bytes.data(), size, block.lcn << vol->cluster_size_bits) != size) return fail();
    }
    if (!MarkMftRecords(vol, records.Taken(), true) || !mount.Barrier()) return fail();
    if (!update.Write(entry.records, [&] { return mount.Barrier(); })) return fail();
    records.Written();
    growth.Written();
    // Until the mappings are surely on disk the old clusters stay in use: leaking them is the safe
    // side.
    if (!mount.Barrier()) return fail();
    const std::vector<ClusterRun> freed = frees.Runs();
    if (!bitmap.Mark(freed, false)) return fail();
    vol->free_clusters += frees.Clusters();
    // Once the frees are on disk too, the clusters the files left are given back where the volume
    // lies; the journal entry is retired last, so that a crash before leaves the next run to
    // finish the commit, trims included.
    if ((journal != nullptr || mount.Trims()) && !mount.Barrier()) return fail();
    if (journal != nullptr && !journal->Clear()) return fail();
    if (mount.Trims()) {
        // Given back a few commits at a time (and at the end of the run): the clusters files
        // leave lie between those of files still to be moved, and once those are moved too they
        // join into long stretches, given back at once rather than cluster by cluster (a file
        // system that discards what it frees takes long over each). A crash before then leaves
        // them where they were: nothing refers to them.
        for (const ClusterRun& run : freed) trimLater_.Add(run.lcn, run.length);
        if ((trimLater_.Clusters() << vol->cluster_size_bits) >= kTrimBatchBytes) TrimFreed(mount, bitmap);
    }

    // What waits stays pending, with its claims and the clusters it will leave.
    claimed_.Clear();
    movedOff_.Clear();
    for (auto it = files_.begin(); it != files_.end();) {
        File& file = it->second;
        const std::vector<bool>& takes = committing[it->first];
        bool waits = false;
        for (std::size_t r = 0; r < file.records.size(); ++r) {
            if (takes[r]) file.moved[r].clear();
            for (const MovedPiece& piece : file.moved[r]) {
                claimed_.Add(piece.to, piece.length);
                movedOff_.Add(piece.from, piece.length);
                waits = true;
            }
        }
        it = waits ? std::next(it) : files_.erase(it);
    }
    return Committed::Done;
}

void PendingMoves::TrimFreed(NtfsMount& mount, VolumeBitmap& bitmap) {
    if (trimLater_.Empty()) return;
    // With what is free around them (nothing refers to a free cluster), but for the clusters
    // moves still pending have copies in.
    constexpr std::int64_t kReach = std::int64_t{1} << 20;
    mount.Trim(claimed_.Outside(bitmap.FreeStretches(trimLater_.Runs(), kReach)));
    trimLater_.Clear();
}

void PendingMoves::DropWaiting(NtfsMount& mount) {
    if (mount.Volume() != nullptr) mount.Volume()->free_clusters += claimed_.Clusters();
    // Their copies went to clusters marked free on disk all along, which nothing refers to.
    copies_.Drop();
    mount.Trim(claimed_.Runs());
    Clear();
}

void PendingMoves::Clear() {
    copies_.Drop();
    files_.clear();
    claimed_.Clear();
    movedOff_.Clear();
    freeable_.Clear();
    fresh_.clear();
    freshClusters_ = 0;
}

}  // namespace dos
