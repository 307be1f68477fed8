// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsAccounting.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/dos/volumes/ntfs/NtfsHandles.h"

namespace dos {

namespace {

// Decodes the attribute's mapping pairs into a runlist ending at an element of length 0, and
// passes each run that has clusters to visit. The length checks come first so the decoder reads
// only header fields that lie inside the attribute. Holes and unmapped runs hold no clusters and
// are passed over; any other negative lcn fails.
bool VisitAttribute(ntfs_volume* vol, std::uint64_t record, ATTR_RECORD* a, std::uint32_t length,
                    const ReferenceVisitor& visit) {
    if (length < offsetof(ATTR_RECORD, compressed_size)) return false;
    if (le16_to_cpu(a->mapping_pairs_offset) >= length) return false;
    LibraryMemory<runlist_element> rl(ntfs_mapping_pairs_decompress(vol, a, nullptr));
    if (!rl) return false;
    for (const runlist_element* e = rl.Get(); e->length != 0; ++e) {
        if (e->lcn == LCN_HOLE || e->lcn == LCN_RL_NOT_MAPPED) continue;
        if (e->lcn < 0 || !visit(record, e->lcn, e->length)) return false;
    }
    return true;
}

// Visits the runs of every non-resident attribute of one record; false when the record or one of
// its attributes is malformed, or visit refuses a run.
bool VisitRecord(ntfs_volume* vol, std::uint64_t record, MFT_RECORD* m, std::uint32_t size, bool markedInUse,
                 const ReferenceVisitor& visit) {
    // Besides FILE, the magic may be BAAD after a failed fixup, or anything else in a record never
    // written. Such a record passes only when the MFT bitmap marks it free.
    if (m->magic != magic_FILE) return !markedInUse;  // unreadable: fine only if nobody uses it
    // A record whose own header says it is not in use has no runs to visit, whatever the MFT
    // bitmap says.
    if ((m->flags & MFT_RECORD_IN_USE) == 0) return true;
    const std::uint32_t used = le32_to_cpu(m->bytes_in_use);
    // bytes_in_use beyond the record size would let the attribute walk read into the next record
    // of the batch buffer.
    if (used > size) return false;
    auto* bytes = reinterpret_cast<std::uint8_t*>(m);
    for (std::uint32_t at = le16_to_cpu(m->attrs_offset);;) {
        // at > used is tested first so that used - at cannot wrap; 8 bytes is the least needed to
        // read an attribute's type and length.
        if (at > used || used - at < 8) return false;  // every list ends with AT_END
        auto* a = reinterpret_cast<ATTR_RECORD*>(bytes + at);
        if (a->type == AT_END) return true;
        const std::uint32_t length = le32_to_cpu(a->length);
        // Refusing a length shorter than the header also refuses 0, so at always moves forward and
        // the loop ends.
        if (length < offsetof(ATTR_RECORD, value_length) || length > used - at) return false;
        if (a->non_resident && !VisitAttribute(vol, record, a, length, visit)) return false;
        at += length;
    }
}

}  // namespace

// The record count comes from the initialized size. Example: 64 MiB with 1024-byte records (bits
// 10) gives 65536 records. The MFT bitmap is read whole, one bit per record: bit record % 8 of
// byte record / 8.
Accounting WalkReferences(ntfs_volume* vol, const std::function<bool(std::uint64_t)>& skip, const ReferenceVisitor& visit,
                          const std::function<bool()>& stop) {
    const std::uint32_t size = vol->mft_record_size;
    const std::int64_t records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
    std::vector<std::uint8_t> inUse(static_cast<std::size_t>((records + 7) / 8));
    if (ntfs_attr_pread(vol->mftbmp_na, 0, static_cast<s64>(inUse.size()), inUse.data()) != static_cast<s64>(inUse.size())) {
        return Accounting::Disagrees;
    }
    // Reading 256 records at a time needs a buffer of 256 * size (256 KiB for 1024-byte records),
    // and stop then waits at most one batch.
    constexpr std::int64_t batch = 256;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(batch) * size);
    for (std::int64_t first = 0; first < records; first += batch) {
        if (stop && stop()) return Accounting::Stopped;
        // The last batch may be short: with 1000 records, the batch from 768 holds 232.
        const std::int64_t count = std::min(batch, records - first);
        // Records whose update sequence does not match come back with their magic set to BAAD.
        if (ntfs_attr_mst_pread(vol->mft_na, first * size, count, size, buffer.data()) != count) {
            return Accounting::Disagrees;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const auto record = static_cast<std::uint64_t>(first + i);
            if (skip && skip(record)) continue;
            const bool markedInUse = ((inUse[record / 8] >> (record % 8)) & 1) != 0;
            auto* m = reinterpret_cast<MFT_RECORD*>(buffer.data() + static_cast<std::size_t>(i) * size);
            if (!VisitRecord(vol, record, m, size, markedInUse, visit)) return Accounting::Disagrees;
        }
    }
    return Accounting::Agrees;
}

// Collects every run the walk reports, sorts them by first cluster, then checks each for overlap
// with its neighbour and for being marked in use in $Bitmap.
Accounting ClustersAccountedFor(ntfs_volume* vol, VolumeBitmap& bitmap, const std::function<bool()>& stop) {
    struct Run {
        std::int64_t lcn, length;
    };
    std::vector<Run> runs;
    const std::int64_t clusters = vol->nr_clusters;
    const Accounting walked = WalkReferences(
        vol, {},
        [&](std::uint64_t, std::int64_t lcn, std::int64_t length) {
            // lcn > clusters - length is lcn + length > clusters without the sum; false here ends
            // the walk with Disagrees.
            if (length <= 0 || lcn > clusters - length) return false;  // off the volume
            runs.push_back({lcn, length});
            return true;
        },
        stop);
    if (walked != Accounting::Agrees) return walked;
    // After the sort, comparing each run with the one before finds every overlap: if a run starts
    // inside an earlier one, so does the run right after that earlier one. Example: (10, 5) then
    // (12, 1) gives 12 < 15, shared.
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.lcn < b.lcn; });
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i > 0 && runs[i].lcn < runs[i - 1].lcn + runs[i - 1].length) return Accounting::Disagrees;  // shared
        if (!bitmap.AllMarked(runs[i].lcn, runs[i].length, true)) return Accounting::Disagrees;
    }
    return Accounting::Agrees;
}

}  // namespace dos
