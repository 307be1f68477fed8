// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsMapping.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsHandles.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsRecords.h"
#include "platform/dos/volumes/ntfs/NtfsRunlists.h"

namespace dos {

using namespace plat;

namespace {

// Counts the clusters in VCNs [first, next) that lie on disk; holes are not counted. For example,
// runs {lcn 100, 4}, {hole, 3}, {lcn 200, 5} with first 2 and next 9 give 2 + 0 + 2 = 4.
std::int64_t AllocatedIn(const std::vector<ClusterRun>& runs, std::int64_t first, std::int64_t next) {
    std::int64_t count = 0, vcn = 0;
    for (const ClusterRun& run : runs) {
        if (vcn >= next) break;
        const std::int64_t from = std::max(vcn, first);
        const std::int64_t to = std::min(vcn + run.length, next);
        if (run.lcn >= 0 && from < to) count += to - from;
        vcn += run.length;
    }
    return count;
}

}  // namespace

// Gives the unnamed data stream's runs in VCN order, with holes as lcn -1. STATUS_END_OF_FILE
// means nothing lies outside the record: there is no stream, the stream is resident, or its
// runlist is empty.
NTSTATUS ReadDataMapping(ntfs_inode* ni, DataMapping& mapping) {
    AttrHandle attr(ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0));
    if (!attr) return STATUS_END_OF_FILE;  // no data stream: nothing outside the record
    ntfs_attr* na = attr.Get();
    if (!NAttrNonResident(na)) return STATUS_END_OF_FILE;
    // Maps the whole runlist first, so that na->rl also covers pieces held in extension records.
    if (ntfs_attr_map_whole_runlist(na) != 0) return STATUS_FILE_CORRUPT_ERROR;
    mapping.runs.clear();
    s64 vcn = 0;
    // The loop stops at the element of length zero that ends the runlist.
    for (const runlist_element* rl = na->rl; rl != nullptr && rl->length > 0; ++rl) {
        // Rejects any negative lcn other than a hole, and any gap or overlap between runs. Runs
        // must follow one another from VCN 0.
        if (rl->lcn < LCN_HOLE || rl->vcn != vcn) return STATUS_FILE_CORRUPT_ERROR;
        mapping.runs.push_back({rl->lcn < 0 ? -1 : rl->lcn, rl->length});
        vcn += rl->length;
    }
    if (mapping.runs.empty()) return STATUS_END_OF_FILE;
    return STATUS_SUCCESS;
}

// Finds the attribute record, base or extension, that holds each piece of the mapping, in VCN
// order; each lookup starts at the VCN after the last piece. For example, with 100 clusters in
// pieces 0–39 and 40–99, two records are found and next ends at 100. This succeeds only if the
// pieces are non-resident, adjacent and cover exactly the runs' total.
bool FindMappingRecords(ntfs_inode* ni, const std::vector<ClusterRun>& runs, std::vector<MappingRecord>& records) {
    s64 total = 0;
    for (const ClusterRun& run : runs) total += run.length;
    records.clear();
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (ctx == nullptr) return false;
    s64 next = 0;
    bool sound = true;
    while (sound && next < total &&
           ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, next, nullptr, 0, ctx) == 0) {
        const ATTR_RECORD* a = ctx->attr;
        const s64 first = sle64_to_cpu(a->lowest_vcn);
        const s64 last = sle64_to_cpu(a->highest_vcn);
        sound = a->non_resident && first == next && last >= first;
        records.push_back({ctx->ntfs_ino, first, last});
        next = last + 1;
    }
    // The search context is released on every path once it was acquired.
    ntfs_attr_put_search_ctx(ctx);
    return sound && next == total && !records.empty();
}

bool MappingUpdate::Stage(const MappingRecord& record, const std::vector<ClusterRun>& runs) {
    // Starts from an image already staged for this holder, if there is one, so that edits to
    // several pieces in one record add up. Nothing is written to disk here.
    auto staged = images_.find(record.holder);
    const auto* current = staged != images_.end() ? staged->second.data()
                                                   : reinterpret_cast<const std::uint8_t*>(record.holder->mrec);
    std::vector<std::uint8_t> image(current, current + vol_->mft_record_size);
    ATTR_RECORD* a = FindDataPiece(image.data(), image.size(), record.firstVcn);
    // The piece must still end where the record said it did.
    if (a == nullptr || sle64_to_cpu(a->highest_vcn) != record.lastVcn) return false;
    const std::uint32_t pairsAt = le16_to_cpu(a->mapping_pairs_offset);
    // The room the piece now has for mapping pairs: all the bytes of its attribute after the pairs
    // offset.
    const std::uint32_t room = le32_to_cpu(a->length) - pairsAt;
    const std::vector<runlist_element> piece = RunlistPiece(runs, record.firstVcn, record.lastVcn + 1);
    const int size = ntfs_get_size_for_mapping_pairs(vol_, piece.data(), record.firstVcn, INT_MAX);
    if (size <= 0) return false;
    std::vector<std::uint8_t> pairs(static_cast<std::size_t>(size));
    if (ntfs_mapping_pairs_build(vol_, pairs.data(), size, piece.data(), record.firstVcn, nullptr) != 0) return false;
    const std::uint8_t* currentPairs = reinterpret_cast<const std::uint8_t*>(a) + pairsAt;
    // Pairs that are unchanged and fit stage nothing, so an untouched record is not journaled.
    if (pairs.size() <= room && std::memcmp(currentPairs, pairs.data(), pairs.size()) == 0) return true;

    auto* m = reinterpret_cast<MFT_RECORD*>(image.data());
    // The attribute is grown only when the new pairs do not fit; the resize fails if the record
    // has no room. A shrunk pairs area keeps the attribute's length.
    if (pairs.size() > room && ntfs_attr_record_resize(m, a, pairsAt + static_cast<std::uint32_t>(size)) != 0) {
        return false;
    }
    std::uint8_t* target = reinterpret_cast<std::uint8_t*>(a) + pairsAt;
    // Zeroes the whole old pairs area first, so shorter pairs are followed by zeros rather than by
    // the old bytes.
    std::memset(target, 0, le32_to_cpu(a->length) - pairsAt);
    std::memcpy(target, pairs.data(), pairs.size());
    images_[record.holder] = std::move(image);
    return true;
}

// The staged image for editing in place, copied from the record in memory on first use.
std::vector<std::uint8_t>& MappingUpdate::Image(ntfs_inode* holder) {
    auto staged = images_.find(holder);
    if (staged != images_.end()) return staged->second;
    const auto* current = reinterpret_cast<const std::uint8_t*>(holder->mrec);
    return images_[holder] = std::vector<std::uint8_t>(current, current + vol_->mft_record_size);
}

// A copy of what the record would hold now; unlike Image, it stages nothing.
std::vector<std::uint8_t> MappingUpdate::Current(ntfs_inode* holder) const {
    auto staged = images_.find(holder);
    if (staged != images_.end()) return staged->second;
    const auto* current = reinterpret_cast<const std::uint8_t*>(holder->mrec);
    return {current, current + vol_->mft_record_size};
}

// Records that are not open inodes carry their own disk pieces, their phase and their mirror flag.
void MappingUpdate::AddRecord(std::uint64_t number, std::vector<std::uint8_t> image, std::uint8_t phase, bool mirror,
                              std::vector<std::pair<std::int64_t, std::int64_t>> pieces) {
    added_.push_back({number, std::move(image), phase, mirror, std::move(pieces)});
}

// Builds the journal records. before holds sector hashes of what is on disk now; after holds the
// new image, protected as it will be written. holders_ maps record numbers back to inodes so that
// Write can update memory.
bool MappingUpdate::Prepare(std::vector<JournaledRecord>& records) {
    records.clear();
    holders_.clear();
    // Protected as libntfs-3g protects a record it writes: the next update sequence number.
    const auto protect = [](JournaledRecord& record) {
        return ntfs_mst_pre_write_fixup(reinterpret_cast<NTFS_RECORD*>(record.after.data()),
                                        static_cast<u32>(record.after.size())) == 0;
    };
    for (auto& [holder, image] : images_) {
        JournaledRecord record;
        record.number = holder->mft_no;
        // Finds where the record lies on disk and reads it into bytes_, a buffer reused for every
        // record.
        if (!RecordPieces(vol_, record.number, record.pieces) || !ReadPieces(vol_, record.pieces, bytes_)) return false;
        record.before = SectorHashes(bytes_.data(), bytes_.size());
        record.after = image;
        if (!protect(record)) return false;
        const auto phase = phases_.find(holder);
        // A record with no phase set keeps JournaledRecord's default phase.
        if (phase != phases_.end()) record.phase = phase->second;
        holders_[record.number] = holder;
        records.push_back(std::move(record));
    }
    for (const Added& added : added_) {
        JournaledRecord record;
        record.number = added.number;
        record.pieces = added.pieces;
        if (!ReadPieces(vol_, record.pieces, bytes_)) return false;
        record.before = SectorHashes(bytes_.data(), bytes_.size());
        record.after = added.image;
        if (!protect(record)) return false;
        record.phase = added.phase;
        record.mirror = added.mirror;
        records.push_back(std::move(record));
    }
    // Stable, so records within one phase keep the order in which they were added.
    std::stable_sort(records.begin(), records.end(),
                     [](const JournaledRecord& a, const JournaledRecord& b) { return a.phase < b.phase; });
    return true;
}

// Writes one phase at a time, with a barrier between phases but not after the last one. The staged
// state is cleared only when everything succeeds; a failure leaves it in place.
bool MappingUpdate::Write(const std::vector<JournaledRecord>& records, const std::function<bool()>& barrier) {
    for (std::size_t first = 0; first < records.size();) {
        std::size_t end = first;
        RecordWrites writes;
        for (; end < records.size() && records[end].phase == records[first].phase; ++end) {
            writes.Add(records[end].pieces, records[end].after);
        }
        if (!writes.Write(vol_)) return false;
        if (end < records.size() && !barrier()) return false;
        first = end;
    }
    for (const JournaledRecord& record : records) {
        const auto held = holders_.find(record.number);
        // Mirror records, and records with no open inode, have no copy in memory to update.
        if (record.mirror || held == holders_.end()) continue;
        std::memcpy(held->second->mrec, record.after.data(), record.after.size());
        // Undoes the update sequence protection applied in Prepare, so the copy in memory is again
        // in the unprotected form in which the inode keeps it.
        ntfs_mst_post_write_fixup(reinterpret_cast<NTFS_RECORD*>(held->second->mrec));
    }
    images_.clear();
    phases_.clear();
    added_.clear();
    holders_.clear();
    return true;
}

// The bytes the piece's mapping pairs could take: its current pairs area plus the record's free
// space, or -1 if the piece is not found. For example, length 72, offset 64, 1024 allocated and
// 900 in use give 8 + 124 = 132.
std::int64_t PairsRoom(const MappingRecord& record) {
    auto* image = reinterpret_cast<std::uint8_t*>(record.holder->mrec);
    const auto* m = reinterpret_cast<const MFT_RECORD*>(image);
    const ATTR_RECORD* a = FindDataPiece(image, le32_to_cpu(m->bytes_allocated), record.firstVcn);
    if (a == nullptr) return -1;
    const std::int64_t free = static_cast<std::int64_t>(le32_to_cpu(m->bytes_allocated)) - le32_to_cpu(m->bytes_in_use);
    return static_cast<std::int64_t>(le32_to_cpu(a->length)) - le16_to_cpu(a->mapping_pairs_offset) + std::max<std::int64_t>(free, 0);
}

// An upper bound: each run that overlaps the piece takes at most 17 bytes (a header byte, an
// 8-byte length and an 8-byte lcn), plus 1 terminating byte. Three overlapping runs give 52.
std::int64_t MostPairBytes(const std::vector<ClusterRun>& runs, const MappingRecord& record) {
    std::int64_t count = 0, vcn = 0;
    for (const ClusterRun& run : runs) {
        if (vcn > record.lastVcn) break;
        if (vcn + run.length > record.firstVcn) ++count;
        vcn += run.length;
    }
    return 17 * count + 1;
}

std::vector<ClusterRun> HeadingFor(const std::vector<ClusterRun>& runs, const MappingRecord& record, std::int64_t vcn,
                                   std::int64_t lcn) {
    // Chooses where the piece starts on disk so that vcn lands at lcn, counting only allocated
    // clusters in between. For example, firstVcn 10, vcn 15, lcn 1000 and VCNs 10–14 all allocated
    // give 995. The start is clamped at 0, and the pieces RemapRuns reports as moved are not used.
    const std::int64_t start = record.firstVcn <= vcn ? lcn - AllocatedIn(runs, record.firstVcn, vcn)
                                                      : lcn + AllocatedIn(runs, vcn, record.firstVcn);
    std::vector<MovedPiece> moved;
    return RemapRuns(runs, record.firstVcn, record.lastVcn + 1, std::max<std::int64_t>(start, 0), moved);
}

}  // namespace dos
