#include "platform/dos/volumes/ntfs/NtfsMoves.h"

#include <algorithm>

#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"

namespace dos {

const std::vector<ClusterRun>* PendingMoves::Runs(std::uint64_t record) const {
    auto it = files_.find(record);
    return it == files_.end() ? nullptr : &it->second.runs;
}

bool PendingMoves::MeetsMovedOff(std::int64_t lcn, std::int64_t count) const {
    return std::any_of(movedOff_.begin(), movedOff_.end(), [&](const ClusterRun& run) {
        return run.lcn < lcn + count && lcn < run.lcn + run.length;
    });
}

void PendingMoves::Add(InodeRef file, std::vector<ClusterRun> runs, const std::vector<MovedPiece>& moved) {
    const std::uint64_t record = file.Record();
    auto it = files_.find(record);
    if (it == files_.end()) {
        files_.emplace(record, File{std::move(file), std::move(runs)});
    } else {
        it->second.runs = std::move(runs);
    }
    for (const MovedPiece& piece : moved) movedOff_.push_back({piece.from, piece.length});
}

bool PendingMoves::Commit(NtfsMount& mount) {
    if (Empty()) return true;
    ntfs_volume* vol = mount.Volume();
    auto fail = [&] {
        mount.GiveUp();
        files_.clear();
        movedOff_.clear();
        return false;
    };
    // The copies and the claims of their clusters first: no mapping may point at a copy that a
    // crash could still take away.
    if (!mount.Barrier()) return fail();
    for (auto& [record, file] : files_) {
        std::vector<MappingRecord> records;
        if (!FindMappingRecords(file.inode.get(), file.runs, records) || !WriteMapping(vol, records, file.runs)) {
            return fail();
        }
    }
    // Until the mappings are surely on disk the old clusters stay in use: leaking them is the safe
    // side.
    if (!mount.Barrier()) return fail();
    for (const ClusterRun& run : movedOff_) {
        if (ntfs_bitmap_clear_run(vol->lcnbmp_na, run.lcn, run.length) != 0) return fail();
        vol->free_clusters += run.length;
    }
    files_.clear();
    movedOff_.clear();
    return true;
}

}  // namespace dos
