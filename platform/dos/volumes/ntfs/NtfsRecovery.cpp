// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsRecovery.h"

#include <algorithm>
#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsAccounting.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsRecords.h"

namespace dos {

namespace {

constexpr std::size_t kSector = 512;

enum class Found { Old, New, Mixed, Neither };

Found Compare(const std::vector<std::uint8_t>& disk, const JournaledRecord& record) {
    if (disk.size() != record.before.size() || disk.size() != record.after.size()) return Found::Neither;
    bool anyOld = false, anyNew = false;
    for (std::size_t at = 0; at < disk.size(); at += kSector) {
        const std::size_t n = std::min(kSector, disk.size() - at);
        const bool isOld = std::memcmp(disk.data() + at, record.before.data() + at, n) == 0;
        const bool isNew = std::memcmp(disk.data() + at, record.after.data() + at, n) == 0;
        if (!isOld && !isNew) return Found::Neither;
        // A sector the commit left as it was is both: it tells nothing.
        anyOld = anyOld || (isOld && !isNew);
        anyNew = anyNew || (isNew && !isOld);
    }
    return anyNew ? (anyOld ? Found::Mixed : Found::New) : Found::Old;
}

// The runs, less every cluster some record refers to.
std::vector<ClusterRun> Unreferenced(const std::vector<ClusterRun>& runs, const ClusterBitmap& referenced) {
    std::vector<ClusterRun> out;
    for (const ClusterRun& run : runs) {
        for (std::int64_t lcn = run.lcn; lcn < run.lcn + run.length; ++lcn) {
            if (referenced.IsUsed(lcn)) continue;
            if (!out.empty() && out.back().lcn + out.back().length == lcn) {
                ++out.back().length;
            } else {
                out.push_back({lcn, 1});
            }
        }
    }
    return out;
}

bool OnVolume(ntfs_volume* vol, const std::vector<ClusterRun>& runs) {
    return std::all_of(runs.begin(), runs.end(), [&](const ClusterRun& run) {
        return run.lcn >= 0 && run.length >= 0 && run.lcn <= vol->nr_clusters - run.length;
    });
}

}  // namespace

bool CommitWaits(JournalFile& journal) {
    std::vector<std::uint8_t> bytes;
    return journal.ReadAll(bytes) && DecodeEntry(bytes).has_value();
}

Recovery Recover(NtfsMount& mount, VolumeBitmap& bitmap, JournalFile& journal) {
    std::vector<std::uint8_t> bytes;
    if (!journal.ReadAll(bytes)) return Recovery::Failed;
    const std::optional<JournalEntry> entry = DecodeEntry(bytes);
    if (!entry) {
        // Empty, or cut short while it was written: no volume write followed it.
        return bytes.empty() || journal.Clear() ? Recovery::Nothing : Recovery::Failed;
    }
    ntfs_volume* vol = mount.Volume();
    if (entry->serial != mount.Serial() || !OnVolume(vol, entry->claimed) || !OnVolume(vol, entry->freed)) {
        return Recovery::Changed;
    }
    if (mount.ReadOnly() || mount.GivenUp()) return Recovery::Failed;

    bool anyNew = false;
    for (const JournaledRecord& record : entry->records) {
        DevicePieces now;
        std::vector<std::uint8_t> disk;
        if (!RecordPieces(vol, record.number, now) || now != record.pieces) return Recovery::Changed;
        if (!ReadPieces(vol, record.pieces, disk)) return Recovery::Failed;
        const Found found = Compare(disk, record);
        if (found == Found::Neither) return Recovery::Changed;
        anyNew = anyNew || found != Found::Old;
    }

    ClusterBitmap referenced(vol->nr_clusters, false);
    if (anyNew) {
        // The claims were on disk before any record was written; marked again in case the
        // device tore their write.
        if (!bitmap.Mark(entry->claimed, true) || !mount.Barrier()) return Recovery::Failed;
        for (const JournaledRecord& record : entry->records) {
            if (!WritePieces(vol, record.pieces, record.after)) return Recovery::Failed;
        }
        if (!mount.Barrier() || ReferencedClusters(vol, referenced) != Accounting::Agrees) return Recovery::Failed;
        if (!bitmap.Mark(Unreferenced(entry->freed, referenced), false)) return Recovery::Failed;
    } else {
        if (ReferencedClusters(vol, referenced) != Accounting::Agrees) return Recovery::Failed;
        if (!bitmap.Mark(Unreferenced(entry->claimed, referenced), false)) return Recovery::Failed;
    }
    if (!mount.Barrier() || !journal.Clear()) return Recovery::Failed;
    return anyNew ? Recovery::Completed : Recovery::Undone;
}

}  // namespace dos
