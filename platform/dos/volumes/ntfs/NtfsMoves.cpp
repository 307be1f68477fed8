#include "platform/dos/volumes/ntfs/NtfsMoves.h"

#include <algorithm>

#include "platform/dos/volumes/ntfs/NtfsClusters.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"

namespace dos {

const std::vector<ClusterRun>* PendingMoves::Runs(std::uint64_t record) const {
    auto it = files_.find(record);
    return it == files_.end() ? nullptr : &it->second.runs;
}

namespace {

bool Meets(const std::vector<ClusterRun>& runs, std::int64_t lcn, std::int64_t count) {
    return std::any_of(runs.begin(), runs.end(), [&](const ClusterRun& run) {
        return run.lcn < lcn + count && lcn < run.lcn + run.length;
    });
}

}  // namespace

bool PendingMoves::MeetsMovedOff(std::int64_t lcn, std::int64_t count) const { return Meets(movedOff_, lcn, count); }

bool PendingMoves::MeetsClaims(std::int64_t lcn, std::int64_t count) const { return Meets(claimed_, lcn, count); }

double PendingMoves::Age() const {
    if (Empty()) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
}

void PendingMoves::MarkClaims(std::int64_t first, std::int64_t count, std::uint8_t* bits) const {
    for (const ClusterRun& run : claimed_) {
        const std::int64_t from = std::max(first, run.lcn);
        const std::int64_t to = std::min(first + count, run.lcn + run.length);
        for (std::int64_t c = from; c < to; ++c) {
            bits[(c - first) / 8] = static_cast<std::uint8_t>(bits[(c - first) / 8] | (1u << ((c - first) % 8)));
        }
    }
}

void PendingMoves::Add(InodeRef file, std::vector<ClusterRun> runs, const std::vector<MovedPiece>& moved) {
    if (Empty()) since_ = std::chrono::steady_clock::now();
    const std::uint64_t record = file.Record();
    auto it = files_.find(record);
    if (it == files_.end()) {
        files_.emplace(record, File{std::move(file), std::move(runs)});
    } else {
        it->second.runs = std::move(runs);
    }
    for (const MovedPiece& piece : moved) {
        claimed_.push_back({piece.to, piece.length});
        movedOff_.push_back({piece.from, piece.length});
        clusters_ += piece.length;
    }
}

bool PendingMoves::Commit(NtfsMount& mount) {
    if (Empty()) return true;
    ntfs_volume* vol = mount.Volume();
    auto fail = [&] {
        mount.GiveUp();
        Clear();
        return false;
    };
    // The copies and the claims of their clusters first: no mapping may point at a copy that a
    // crash could still take away, or at clusters the bitmap shows free.
    if (!MarkClusters(vol, claimed_, true) || !mount.Barrier()) return fail();
    for (auto& [record, file] : files_) {
        std::vector<MappingRecord> records;
        if (!FindMappingRecords(file.inode.get(), file.runs, records) || !WriteMapping(vol, records, file.runs)) {
            return fail();
        }
    }
    // Until the mappings are surely on disk the old clusters stay in use: leaking them is the safe
    // side.
    if (!mount.Barrier()) return fail();
    if (!MarkClusters(vol, movedOff_, false)) return fail();
    for (const ClusterRun& run : movedOff_) vol->free_clusters += run.length;
    Clear();
    return true;
}

void PendingMoves::Clear() {
    files_.clear();
    claimed_.clear();
    movedOff_.clear();
    clusters_ = 0;
}

}  // namespace dos
