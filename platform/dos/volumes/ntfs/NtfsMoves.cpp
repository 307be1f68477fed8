// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsMoves.h"

#include <algorithm>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

const PendingMoves::File* PendingMoves::Find(std::uint64_t record) const {
    auto it = files_.find(record);
    return it == files_.end() ? nullptr : &it->second;
}

double PendingMoves::Age() const {
    if (Empty()) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
}

void PendingMoves::Add(const InodeRef& inode, DataMapping mapping, std::vector<MappingRecord> records,
                       const std::vector<MovedPiece>& moved) {
    if (Empty()) since_ = std::chrono::steady_clock::now();
    auto it = files_.find(inode.Record());
    if (it == files_.end()) {
        files_.emplace(inode.Record(), File{inode.Share(), std::move(mapping), std::move(records)});
    } else {
        it->second.mapping = std::move(mapping);
        it->second.records = std::move(records);
    }
    for (const MovedPiece& piece : moved) {
        claimed_.Add(piece.to, piece.length);
        movedOff_.Add(piece.from, piece.length);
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

bool PendingMoves::Commit(NtfsMount& mount, VolumeBitmap& bitmap) {
    if (Empty()) return true;
    ntfs_volume* vol = mount.Volume();
    auto fail = [&] { return Fail(mount); };
    // The copies and the claims of their clusters first: no mapping may point at a copy that a
    // crash could still take away, or at clusters the bitmap shows free.
    if (!copies_.Flush(mount) || !bitmap.Mark(claimed_.Runs(), true) || !mount.Barrier()) return fail();
    for (auto& [record, file] : files_) {
        if (!WriteMapping(vol, file.records, file.mapping.runs)) return fail();
    }
    // Until the mappings are surely on disk the old clusters stay in use: leaking them is the safe
    // side.
    if (!mount.Barrier()) return fail();
    if (!bitmap.Mark(movedOff_.Runs(), false)) return fail();
    vol->free_clusters += movedOff_.Clusters();
    Clear();
    return true;
}

void PendingMoves::Clear() {
    copies_.Drop();
    files_.clear();
    claimed_.Clear();
    movedOff_.Clear();
}

}  // namespace dos
