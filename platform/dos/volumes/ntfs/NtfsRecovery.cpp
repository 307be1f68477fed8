// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsRecovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/dos/volumes/ntfs/NtfsAccounting.h"
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsMftRecords.h"
#include "platform/dos/volumes/ntfs/NtfsRecords.h"

namespace dos {

namespace {

// How a record's bytes on disk stand against the journal entry: its bytes from before the commit,
// from after it, a mix of the two by sector, or neither.
enum class Found { Old, New, Mixed, Neither };

// Compares sector by sector. The disk sector's hash is checked against the journaled hash of the
// old sector, and its raw bytes against the new bytes. If the sizes differ, the result is Neither.
// For example, with two sectors where the first matches only the old and the second only the new,
// the result is Mixed. If every sector matches both, the result is Old.
Found Compare(const std::vector<std::uint8_t>& disk, const JournaledRecord& record) {
    const std::vector<std::uint64_t> sectors = SectorHashes(disk.data(), disk.size());
    if (disk.size() != record.after.size() || sectors.size() != record.before.size()) return Found::Neither;
    bool anyOld = false, anyNew = false;
    for (std::size_t k = 0; k < sectors.size(); ++k) {
        const std::size_t at = k * kJournalSector;
        const bool isOld = sectors[k] == record.before[k];
        // The last sector may be shorter than kJournalSector, so only what remains is compared.
        const bool isNew = std::memcmp(disk.data() + at, record.after.data() + at, std::min(kJournalSector, disk.size() - at)) == 0;
        if (!isOld && !isNew) return Found::Neither;
        // A sector the commit left as it was is both: it tells nothing.
        anyOld = anyOld || (isOld && !isNew);
        anyNew = anyNew || (isNew && !isOld);
    }
    return anyNew ? (anyOld ? Found::Mixed : Found::New) : Found::Old;
}

// Written as lcn <= nr_clusters - length, so that lcn + length is never formed and cannot
// overflow. For example, with 100 clusters, lcn 90 and length 10 give 90 <= 90, which is true;
// length 11 gives false.
bool OnVolume(ntfs_volume* vol, std::int64_t lcn, std::int64_t length) {
    return lcn >= 0 && length >= 0 && lcn <= vol->nr_clusters - length;
}

bool OnVolume(ntfs_volume* vol, const std::vector<ClusterRun>& runs) {
    return std::all_of(runs.begin(), runs.end(), [&](const ClusterRun& run) { return OnVolume(vol, run.lcn, run.length); });
}

std::string Number(std::int64_t n) { return std::to_string(n); }

// Whether count clusters at from read the same as at to. False with errno set on a read error
// (errno 0: they differ).
bool SameData(ntfs_volume* vol, std::int64_t from, std::int64_t to, std::int64_t count) {
    // Reads 1 MiB chunks from each place, so memory stays fixed whatever the length of the run.
    constexpr std::int64_t kChunk = std::int64_t{1} << 20;
    std::vector<std::uint8_t> a(kChunk), b(kChunk);
    const int bits = vol->cluster_size_bits;
    for (std::int64_t done = 0, total = count << bits; done < total;) {
        const std::int64_t n = std::min(kChunk, total - done);
        if (vol->dev->d_ops->pread(vol->dev, a.data(), n, (from << bits) + done) != n ||
            vol->dev->d_ops->pread(vol->dev, b.data(), n, (to << bits) + done) != n) {
            // A failed read that left errno at 0 is given EIO. The caller can then tell a read
            // error from a mere difference by errno alone.
            if (errno == 0) errno = EIO;
            return false;
        }
        if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) != 0) {
            errno = 0;
            return false;
        }
        done += n;
    }
    return true;
}

// Runs of clusters as a set that can be asked whether a run meets any of them.
void SetOf(const std::vector<ClusterRun>& a, const std::vector<ClusterRun>& b, ClusterRunSet& set) {
    // Runs already met are not added again, so the set stays valid even if an entry repeats a run.
    for (const auto* runs : {&a, &b}) {
        for (const ClusterRun& run : *runs) {
            // Claims and frees never overlap; a damaged entry that made them is caught by the shape.
            if (!set.Meets(run.lcn, run.length)) set.Add(run.lcn, run.length);
        }
    }
}

RecoveryResult Result(Recovery outcome, std::string found = {}) { return {outcome, std::move(found)}; }

}  // namespace

// Mends record 0 when $MFT and its mirror were torn between the commit's bytes and the old ones.
// It reads and writes through the device directly, not through the volume. It acts only when both
// copies of record 0 are journaled with identical new bytes, and each copy on disk is old, new or
// mixed.
bool MendMirror(BlockDevice& device, const JournalEntry& entry) {
    const JournaledRecord* copies[2] = {nullptr, nullptr};
    for (const JournaledRecord& record : entry.records) {
        if (record.number == 0) copies[record.mirror ? 1 : 0] = &record;
    }
    if (copies[0] == nullptr || copies[1] == nullptr || copies[0]->after != copies[1]->after) return false;
    Found found[2];
    std::vector<std::uint8_t> disk[2];
    for (int k = 0; k < 2; ++k) {
        for (const auto& [offset, length] : copies[k]->pieces) {
            const std::size_t at = disk[k].size();
            disk[k].resize(at + static_cast<std::size_t>(length));
            if (device.Read(disk[k].data() + at, length, offset) != length) return false;
        }
        found[k] = Compare(disk[k], *copies[k]);
        if (found[k] == Found::Neither) return false;
    }
    // Both whole (old or new) copies leave nothing to mend here: the volume failed to mount for
    // another reason. A sector of either new: the commit was past the barrier before record 0.
    if ((found[0] == Found::Old && found[1] == Found::Old) || (found[0] == Found::New && found[1] == Found::New)) return false;
    // Both copies get the new bytes whole, which leaves $MFT and $MFTMirr equal again.
    for (const JournaledRecord* copy : copies) {
        std::size_t at = 0;
        for (const auto& [offset, length] : copy->pieces) {
            if (device.Write(copy->after.data() + at, length, offset) != length) return false;
            at += static_cast<std::size_t>(length);
        }
    }
    return device.Barrier();
}

// Decides from the one journal entry whether the last commit must be finished or undone, after
// checking that nothing since has changed what it relies on. Checks run in order: the journal's
// state, the volume's shape, each written record, the witnesses, the attribute-list blocks, the
// moved data and the other records' clusters. With apply false, it reports the verdict and writes
// nothing.
RecoveryResult Recover(NtfsMount& mount, JournalFile& journal, bool apply) {
    std::vector<std::uint8_t> bytes;
    if (!journal.ReadAll(bytes)) return Result(Recovery::Failed, std::string("it cannot be read: ") + std::strerror(errno));
    const DecodedEntry decoded = DecodeEntry(bytes);
    switch (decoded.state) {
        case EntryState::Empty: return Result(Recovery::Nothing);
        case EntryState::CutShort:
            // Cut short while it was written: no volume write followed it.
            if (apply && !journal.Clear()) return Result(Recovery::Failed, std::string("it cannot be emptied: ") + std::strerror(errno));
            return Result(Recovery::Nothing);
        case EntryState::Damaged: return Result(Recovery::Damaged);
        case EntryState::Whole: break;
    }
    const JournalEntry& entry = decoded.entry;
    ntfs_volume* vol = mount.Volume();
    const VolumeShape shape = mount.Shape();
    // An entry in the first format holds only the serial, so the serial alone must match.
    const bool sameShape = decoded.firstFormat ? entry.volume.serial == shape.serial : entry.volume == shape;
    if (!sameShape || !OnVolume(vol, entry.claimed) || !OnVolume(vol, entry.freed)) {
        return Result(Recovery::Foreign, "it was written for a volume of another size or layout");
    }
    // Checked only after the entry is known to belong to this volume, so a read-only mount can
    // still be told what waits.
    if (apply && !mount.Writable()) return Result(Recovery::Waits);

    // The records the commit writes, each as before, as after, or torn between the two.
    std::set<std::uint64_t> written;
    std::vector<const JournaledRecord*> notYet;  // wholly old, or torn
    bool anyNew = false;
    for (const JournaledRecord& record : entry.records) {
        DevicePieces now;
        std::vector<std::uint8_t> disk;
        // A record must lie on exactly the pieces journaled; otherwise the journaled bytes would
        // go to the wrong place.
        const bool placed = record.mirror ? MirrorPieces(vol, record.number, now) : RecordPieces(vol, record.number, now);
        if (!placed || now != record.pieces) {
            return Result(Recovery::Changed, "$MFT no longer lies where it did");
        }
        if (!ReadPieces(vol, record.pieces, disk)) return Result(Recovery::Failed, "record " + Number(static_cast<std::int64_t>(record.number)) + " cannot be read");
        const Found found = Compare(disk, record);
        if (found == Found::Neither) {
            return Result(Recovery::Changed, "record " + Number(static_cast<std::int64_t>(record.number)) +
                                                 " holds neither its bytes before the commit nor after it");
        }
        // Any record with a new sector shows that the commit got past its claims barrier, so it
        // must be completed. Only when all records are wholly old can it be undone.
        anyNew = anyNew || found != Found::Old;
        // notYet holds the wholly old and the torn records: those completion must still point at
        // the copies.
        if (found != Found::New) notYet.push_back(&record);
        written.insert(record.number);
    }
    // Witnesses are base records the commit does not write. Any change to them since means the
    // file may no longer be the one the entry describes.
    for (const JournaledRecord& witness : entry.witnesses) {
        DevicePieces now;
        std::vector<std::uint8_t> disk;
        if (!RecordPieces(vol, witness.number, now) || now != witness.pieces || !ReadPieces(vol, witness.pieces, disk)) {
            return Result(Recovery::Failed, "record " + Number(static_cast<std::int64_t>(witness.number)) + " cannot be read");
        }
        if (SectorHashes(disk.data(), disk.size()) != witness.before) {
            return Result(Recovery::Changed, "record " + Number(static_cast<std::int64_t>(witness.number)) +
                                                 ", the base record of a moved file, changed since");
        }
    }
    // Finishing points the records not yet written at the copies: the data their old mapping
    // holds must still be what was copied; and the base records at the attribute lists written
    // before the first barrier, which must still hold what was written.
    if (anyNew) {
        for (const JournaledBlock& block : entry.blocks) {
            if (!OnVolume(vol, block.lcn, block.clusters)) return Result(Recovery::Foreign, "it writes clusters off the volume");
            std::vector<std::uint8_t> listBytes(static_cast<std::size_t>(block.clusters << vol->cluster_size_bits));
            const auto size = static_cast<s64>(listBytes.size());
            if (vol->dev->d_ops->pread(vol->dev, listBytes.data(), size, block.lcn << vol->cluster_size_bits) != size) {
                return Result(Recovery::Failed, "clusters " + Number(block.lcn) + " cannot be read");
            }
            if (SectorHashes(listBytes.data(), listBytes.size()) != block.hashes) {
                return Result(Recovery::Changed, "the attribute list written at cluster " + Number(block.lcn) + " was written since");
            }
        }
        // A record already wholly new points at the copies. Only records still to be written need
        // the data at from to equal its copy at to.
        for (const JournaledRecord* record : notYet) {
            for (const JournaledMove& move : entry.moves) {
                if (move.record != record->number) continue;
                if (!OnVolume(vol, move.from, move.length) || !OnVolume(vol, move.to, move.length)) {
                    return Result(Recovery::Foreign, "it moves clusters off the volume");
                }
                if (!SameData(vol, move.from, move.to, move.length)) {
                    if (errno != 0) return Result(Recovery::Failed, "clusters " + Number(move.from) + " cannot be read");
                    return Result(Recovery::Changed, "the data at clusters " + Number(move.from) + "-" +
                                                         Number(move.from + move.length - 1) +
                                                         " was written since it was copied");
                }
            }
        }
    }
    // No other record may have come to use the clusters the commit claims or frees.
    ClusterRunSet touched;
    // Every cluster the commit claims or frees, gathered in one set that runs can be tested
    // against.
    SetOf(entry.claimed, entry.freed, touched);
    std::uint64_t user = 0;
    std::int64_t userLcn = -1;
    // The walk is given the commit's own records (written) through the first callback. The second
    // callback stops it, by returning false, at the first run that meets a claimed or freed
    // cluster, and notes whose run it was.
    const Accounting walked = WalkReferences(
        vol, [&](std::uint64_t record) { return written.count(record) != 0; },
        [&](std::uint64_t record, std::int64_t lcn, std::int64_t length) {
            if (!touched.Meets(lcn, length)) return true;
            user = record;
            userLcn = lcn;
            return false;
        });
    // LCNs are never negative, so userLcn stays -1 unless some record's run met the set.
    if (userLcn >= 0) {
        return Result(Recovery::Changed, "record " + Number(static_cast<std::int64_t>(user)) + " now uses clusters from " +
                                             Number(userLcn) + " on, which the commit claims or frees");
    }
    // A walk that could not read every record cannot prove the clusters unused, so the entry is
    // not applied.
    if (walked != Accounting::Agrees) return Result(Recovery::Changed, "a record of the volume cannot be read");
    const Recovery done = anyNew ? Recovery::Completed : Recovery::Undone;
    if (!apply) return Result(done);

    VolumeBitmap bitmap(vol);
    const RecoveryResult failed = Result(Recovery::Failed, "the volume cannot be written");
    if (anyNew) {
        // The claims were on disk before any record was written; marked again in case the
        // device tore their write. The records go a phase at a time, as the commit wrote them.
        if (!bitmap.Mark(entry.claimed, true) || !MarkMftRecords(vol, entry.takenRecords, true) || !mount.Barrier()) {
            return failed;
        }
        std::vector<const JournaledRecord*> ordered;
        for (const JournaledRecord& record : entry.records) ordered.push_back(&record);
        // A stable sort keeps the journal's order within a phase. A barrier between phases repeats
        // the commit's order of writes.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const JournaledRecord* a, const JournaledRecord* b) { return a->phase < b->phase; });
        for (std::size_t k = 0; k < ordered.size(); ++k) {
            if (k > 0 && ordered[k]->phase != ordered[k - 1]->phase && !mount.Barrier()) return failed;
            if (!WritePieces(vol, ordered[k]->pieces, ordered[k]->after)) return failed;
        }
        // The old clusters are freed only once the records pointing at the copies are surely on
        // disk.
        if (!mount.Barrier() || !bitmap.Mark(entry.freed, false)) return failed;
    } else if (!bitmap.Mark(entry.claimed, false) || !MarkMftRecords(vol, entry.takenRecords, false)) {
        return failed;
    }
    // Bitmap changes must be on disk before the entry is retired; a crash in between leaves the
    // entry to run again.
    if (!mount.Barrier()) return Result(Recovery::Failed, "the volume cannot be written");
    // Completed: the old clusters the files left are trimmed. Undone: the clusters that held the
    // copies are trimmed.
    mount.Trim(anyNew ? entry.freed : entry.claimed);
    if (!journal.Clear()) return Result(Recovery::Failed, std::string("the journal cannot be emptied: ") + std::strerror(errno));
    return Result(done);
}

}  // namespace dos
