// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsMapping.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsHandles.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

using namespace plat;

namespace {

// The part of runs in [first, next) as a runlist of libntfs-3g's, terminated.
std::vector<runlist_element> RunlistPiece(const std::vector<ClusterRun>& runs, s64 first, s64 next) {
    std::vector<runlist_element> piece;
    s64 vcn = 0;
    for (const ClusterRun& run : runs) {
        const s64 from = std::max(vcn, first);
        const s64 to = std::min(vcn + run.length, next);
        const LCN lcn = run.lcn < 0 ? static_cast<LCN>(LCN_HOLE) : run.lcn + (from - vcn);
        if (from < to) piece.push_back({from, lcn, to - from});
        vcn += run.length;
        if (vcn >= next) break;
    }
    piece.push_back({next, LCN_ENOENT, 0});
    return piece;
}

enum class Rebuilt { Unchanged, Changed, DoesNotFit };

// The record with its piece of runs, built in image. Unchanged when the record already holds
// exactly these mapping pairs; DoesNotFit when they do not fit in the record, even with the
// record's free space given to the attribute.
Rebuilt RebuildRecord(ntfs_volume* vol, const MappingRecord& record, const std::vector<ClusterRun>& runs,
                      std::vector<std::uint8_t>& image) {
    const auto* current = reinterpret_cast<const std::uint8_t*>(record.holder->mrec);
    const auto* currentAttr = reinterpret_cast<const ATTR_RECORD*>(current + record.offset);
    const std::uint32_t pairsAt = le16_to_cpu(currentAttr->mapping_pairs_offset);
    const std::uint32_t room = le32_to_cpu(currentAttr->length) - pairsAt;
    const std::vector<runlist_element> piece = RunlistPiece(runs, record.firstVcn, record.lastVcn + 1);
    const int size = ntfs_get_size_for_mapping_pairs(vol, piece.data(), record.firstVcn, INT_MAX);
    if (size <= 0) return Rebuilt::DoesNotFit;
    std::vector<std::uint8_t> pairs(static_cast<std::size_t>(size));
    if (ntfs_mapping_pairs_build(vol, pairs.data(), size, piece.data(), record.firstVcn, nullptr) != 0) {
        return Rebuilt::DoesNotFit;
    }
    const std::uint8_t* currentPairs = current + record.offset + pairsAt;
    if (pairs.size() <= room && std::memcmp(currentPairs, pairs.data(), pairs.size()) == 0) return Rebuilt::Unchanged;

    image.assign(current, current + vol->mft_record_size);
    auto* m = reinterpret_cast<MFT_RECORD*>(image.data());
    auto* a = reinterpret_cast<ATTR_RECORD*>(image.data() + record.offset);
    if (pairs.size() > room && ntfs_attr_record_resize(m, a, pairsAt + static_cast<std::uint32_t>(size)) != 0) {
        return Rebuilt::DoesNotFit;
    }
    std::uint8_t* target = image.data() + record.offset + pairsAt;
    std::memset(target, 0, le32_to_cpu(a->length) - pairsAt);
    std::memcpy(target, pairs.data(), pairs.size());
    return Rebuilt::Changed;
}

bool Meets(const MappingRecord& record, std::int64_t vcn, std::int64_t end) {
    return record.firstVcn < end && vcn <= record.lastVcn;
}

}  // namespace

NTSTATUS ReadDataMapping(ntfs_inode* ni, DataMapping& mapping) {
    AttrHandle attr(ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0));
    if (!attr) return STATUS_END_OF_FILE;  // no data stream: nothing outside the record
    ntfs_attr* na = attr.Get();
    if (!NAttrNonResident(na)) return STATUS_END_OF_FILE;
    if (ntfs_attr_map_whole_runlist(na) != 0) return STATUS_FILE_CORRUPT_ERROR;
    mapping.runs.clear();
    s64 vcn = 0;
    for (const runlist_element* rl = na->rl; rl != nullptr && rl->length > 0; ++rl) {
        if (rl->lcn < LCN_HOLE || rl->vcn != vcn) return STATUS_FILE_CORRUPT_ERROR;
        mapping.runs.push_back({rl->lcn < 0 ? -1 : rl->lcn, rl->length});
        vcn += rl->length;
    }
    if (mapping.runs.empty()) return STATUS_END_OF_FILE;
    mapping.unitClusters = 1;
    if ((na->data_flags & (ATTR_IS_COMPRESSED | ATTR_IS_SPARSE)) && na->compression_block_clusters > 1) {
        mapping.unitClusters = na->compression_block_clusters;
    }
    return STATUS_SUCCESS;
}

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
        records.push_back({ctx->ntfs_ino,
                           static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(a) -
                                                      reinterpret_cast<const std::uint8_t*>(ctx->mrec)),
                           first, last});
        next = last + 1;
    }
    ntfs_attr_put_search_ctx(ctx);
    return sound && next == total && !records.empty();
}

bool MappingFits(ntfs_volume* vol, const std::vector<MappingRecord>& records, const std::vector<ClusterRun>& runs,
                 std::int64_t vcn, std::int64_t end) {
    std::vector<std::uint8_t> image;
    return std::all_of(records.begin(), records.end(), [&](const MappingRecord& record) {
        return !Meets(record, vcn, end) || RebuildRecord(vol, record, runs, image) != Rebuilt::DoesNotFit;
    });
}

bool WriteMapping(ntfs_volume* vol, const std::vector<MappingRecord>& records, const std::vector<ClusterRun>& runs) {
    std::vector<std::uint8_t> image;
    for (const MappingRecord& record : records) {
        const Rebuilt rebuilt = RebuildRecord(vol, record, runs, image);
        if (rebuilt == Rebuilt::DoesNotFit) return false;
        if (rebuilt == Rebuilt::Unchanged) continue;
        // One write of one record: on disk it is either the old version or the new one.
        if (ntfs_mft_record_write(vol, record.holder->mft_no, reinterpret_cast<MFT_RECORD*>(image.data())) != 0) {
            return false;
        }
        std::memcpy(record.holder->mrec, image.data(), image.size());
    }
    return true;
}

}  // namespace dos
