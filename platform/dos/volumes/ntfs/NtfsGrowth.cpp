// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsGrowth.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/dos/volumes/ntfs/NtfsAttrList.h"
#include "platform/dos/volumes/ntfs/NtfsHandles.h"
#include "platform/dos/volumes/ntfs/NtfsRecords.h"
#include "platform/dos/volumes/ntfs/NtfsRunlists.h"

namespace dos {

namespace {

// Rounds up to a multiple of 8, the alignment of attributes within an MFT record: 13 becomes 16,
// and 16 stays 16.
std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// The pairs of runs [from, end) as libntfs-3g builds them; empty when they cannot be built.
std::vector<std::uint8_t> Pairs(ntfs_volume* vol, const std::vector<ClusterRun>& runs, std::int64_t from, std::int64_t end) {
    // The piece of runs covering VCNs [from, end) is measured first and then built into a buffer
    // of exactly that size. A failure of either step gives the empty vector, which callers treat
    // as an error.
    const std::vector<runlist_element> piece = RunlistPiece(runs, from, end);
    const int size = ntfs_get_size_for_mapping_pairs(vol, piece.data(), from, INT_MAX);
    if (size <= 0) return {};
    std::vector<std::uint8_t> pairs(static_cast<std::size_t>(size));
    if (ntfs_mapping_pairs_build(vol, pairs.data(), size, piece.data(), from, nullptr) != 0) return {};
    return pairs;
}

// The furthest end in (from, to] whose pairs of runs [from, end) take at most room bytes, cut at a
// run's end, or at a multiple of unit clusters short of to; from when not even a run fits.
std::int64_t FitEnd(ntfs_volume* vol, const std::vector<ClusterRun>& runs, std::int64_t from, std::int64_t to,
                    std::int64_t room, std::int64_t unit) {
    if (room < 2) return from;
    const std::vector<runlist_element> piece = RunlistPiece(runs, from, to);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(room));
    const runlist_element* stop = nullptr;
    std::int64_t end = to;
    // The pairs are built into a buffer of exactly room bytes. When it runs out, the library
    // reports ENOSPC and stop points at the first run that did not fit, whose VCN becomes the end.
    if (ntfs_mapping_pairs_build(vol, buffer.data(), static_cast<int>(room), piece.data(), from, &stop) != 0) {
        if (errno != ENOSPC || stop == nullptr) return from;
        end = stop->vcn;
    }
    // A cut short of to moves back to a compression-unit boundary: with unit 16 and a stop at VCN
    // 37, end becomes 32. A cut at to itself is left alone.
    if (end < to && unit > 1) end -= end % unit;
    if (end <= from) return from;
    // Rounding down may cut a run in the middle, and that run's pair then differs from the one
    // measured. The shortened range is therefore built again, and end is accepted only if that
    // exact build fits room.
    const std::vector<std::uint8_t> pairs = Pairs(vol, runs, from, end);
    return !pairs.empty() && static_cast<std::int64_t>(pairs.size()) <= room ? end : from;
}

// The attribute record of type in an image, or nullptr.
ATTR_RECORD* FindAttribute(std::uint8_t* image, std::size_t size, ATTR_TYPES type) {
    const auto* m = reinterpret_cast<const MFT_RECORD*>(image);
    const std::size_t used = std::min<std::size_t>(le32_to_cpu(m->bytes_in_use), size);
    // The walk is bounded by bytes_in_use, clamped to the image size. The header up to name_length
    // must lie inside that bound before a record is read.
    for (std::size_t at = le16_to_cpu(m->attrs_offset); at + offsetof(ATTR_RECORD, name_length) < used;) {
        auto* a = reinterpret_cast<ATTR_RECORD*>(image + at);
        const std::uint32_t length = le32_to_cpu(a->length);
        // A zero length, or a record running past the used bytes, ends the search with nullptr
        // rather than looping or reading beyond the image.
        if (a->type == AT_END || length == 0 || at + length > used) return nullptr;
        if (a->type == type) return a;
        at += length;
    }
    return nullptr;
}

// Where an attribute of type goes in an image: before the first of a greater type.
std::uint8_t* PlaceFor(std::uint8_t* image, std::size_t size, ATTR_TYPES type) {
    const auto* m = reinterpret_cast<const MFT_RECORD*>(image);
    const std::size_t used = std::min<std::size_t>(le32_to_cpu(m->bytes_in_use), size);
    std::size_t at = le16_to_cpu(m->attrs_offset);
    // Attributes are kept in ascending type order, so the walk stops at the end marker or at the
    // first greater type. Types are converted from little-endian before comparing, because the raw
    // values would not order correctly on a big-endian host.
    while (at + 8 <= used) {
        const auto* a = reinterpret_cast<const ATTR_RECORD*>(image + at);
        if (a->type == AT_END || le32_to_cpu(a->type) > le32_to_cpu(type) || le32_to_cpu(a->length) == 0) break;
        at += le32_to_cpu(a->length);
    }
    return image + at;
}

// The base record's file reference is its MFT number joined with its current sequence number. It
// is stored in each new extent record and passed to RecordAttributes for the entries built there.
std::uint64_t Reference(ntfs_inode* ni) { return MK_MREF(ni->mft_no, le16_to_cpu(ni->mrec->sequence_number)); }

}  // namespace

// Holds one try of Grow: references to the caller's inputs, plus everything the try builds.
// Keeping these apart from MappingGrowth's members means a failed try is discarded whole with this
// object.
struct MappingGrowth::Attempt {
    ntfs_inode* base;
    const std::vector<MappingRecord>& records;
    const std::vector<ClusterRun>& runs;
    const std::vector<bool>& split;
    MappingUpdate& update;
    std::map<ntfs_inode*, std::vector<std::uint8_t>> images;  // as this attempt changes them
    std::vector<std::pair<TakenRecord, std::vector<std::uint8_t>>> created;
    std::vector<Block> blocks;
    std::vector<ClusterRun> claims, frees;
    std::vector<std::uint8_t> list;

    // The first request for a holder copies update's current image of it. Later changes in the
    // same try then build on earlier ones, and update itself stays unchanged until Grow commits.
    std::vector<std::uint8_t>& Image(ntfs_inode* holder) {
        auto it = images.find(holder);
        if (it == images.end()) it = images.emplace(holder, update.Current(holder)).first;
        return it->second;
    }
};

bool MappingGrowth::Grow(ntfs_inode* base, const std::vector<MappingRecord>& records, const std::vector<ClusterRun>& runs,
                         const std::vector<bool>& split, MappingUpdate& update) {
    // The base record may itself hold a range that is cut: what the list adds to it is kept free
    // of pairs, more at each try.
    for (std::int64_t reserve : {0, 64, 128, 256, 512}) {
        // Each try marks the MFT record source first. A failed try restores the mark, so the
        // records it took are handed out again to the next try instead of being lost.
        const MftRecordSource::Checkpoint mark = records_.Mark();
        Attempt attempt{base, records, runs, split, update, {}, {}, {}, {}, {}, {}};
        if (!TryGrow(attempt, reserve)) {
            records_.Restore(mark);
            continue;
        }
        // The device location of each new record is looked up before anything is staged, so a
        // failure here still leaves update as it was.
        std::vector<DevicePieces> pieces(attempt.created.size());
        for (std::size_t k = 0; k < attempt.created.size(); ++k) {
            if (!RecordPieces(vol_, attempt.created[k].first.number, pieces[k])) {
                records_.Restore(mark);
                return false;
            }
        }
        // Nothing can fail past this point. The images replace update's, the base record gets
        // phase 3, and each new record is added with phase 1, so the new records come before the
        // base record that names them.
        for (auto& [holder, image] : attempt.images) update.Image(holder) = std::move(image);
        update.SetPhase(base, 3);
        for (std::size_t k = 0; k < attempt.created.size(); ++k) {
            update.AddRecord(attempt.created[k].first.number, std::move(attempt.created[k].second), 1, false,
                             std::move(pieces[k]));
        }
        // Blocks, claims and frees accumulate across files until the commit reads them. lists_
        // keeps each new list's bytes for Written.
        blocks_.insert(blocks_.end(), attempt.blocks.begin(), attempt.blocks.end());
        claims_.insert(claims_.end(), attempt.claims.begin(), attempt.claims.end());
        frees_.insert(frees_.end(), attempt.frees.begin(), attempt.frees.end());
        lists_.push_back({base, std::move(attempt.list)});
        return true;
    }
    // Every reserve, up to 512 bytes, failed.
    return false;
}

bool MappingGrowth::TryGrow(Attempt& attempt, std::int64_t reserve) {
    ntfs_inode* base = attempt.base;
    const std::uint64_t baseReference = Reference(base);
    const std::int64_t recordSize = vol_->mft_record_size;
    std::vector<AttrListEntry> entries, added;
    // A base that already has a list parses its entries here. For a base without one, entries stay
    // empty and are filled from the base record's own attributes further down.
    const bool hadList = NInoAttrList(base) && base->attr_list != nullptr;
    if (hadList && !ParseAttrList(base->attr_list, base->attr_list_size, entries)) return false;

    for (std::size_t r = 0; r < attempt.records.size(); ++r) {
        // Only records marked in split are cut; the others keep their pieces unchanged.
        if (!attempt.split[r]) continue;
        const MappingRecord& record = attempt.records[r];
        std::vector<std::uint8_t>& image = attempt.Image(record.holder);
        auto* m = reinterpret_cast<MFT_RECORD*>(image.data());
        ATTR_RECORD* a = FindDataPiece(image.data(), image.size(), record.firstVcn);
        // The data piece must still end where the caller's record says it does. If it does not,
        // the image no longer matches and the try fails.
        if (a == nullptr || sle64_to_cpu(a->highest_vcn) != record.lastVcn) return false;
        const ATTR_FLAGS flags = a->flags;
        const u8 compressionUnit = a->compression_unit;
        // This is the cut unit in clusters. A compressed attribute with compression_unit 4 gives
        // 16 clusters; any other attribute gives 1, so a cut may fall at any run end.
        const std::int64_t unit = (flags & ATTR_COMPRESSION_MASK) != 0 && compressionUnit != 0 ? std::int64_t{1} << compressionUnit : 1;
        const std::int64_t pairsAt = le16_to_cpu(a->mapping_pairs_offset);
        // Room for pairs is the bytes the piece now spends on pairs, plus the record's unused
        // space, less the reserve when this is the base record. For example, a 200-byte attribute
        // with pairs at 64, in a 1024-byte record using 700, with a reserve of 64, gives 136 + 324
        // - 64 = 396.
        const std::int64_t room = static_cast<std::int64_t>(le32_to_cpu(a->length)) - pairsAt +
                                  le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use) -
                                  (record.holder == base ? reserve : 0);
        const std::int64_t next = record.lastVcn + 1;
        const std::int64_t cut = FitEnd(vol_, attempt.runs, record.firstVcn, next, room, unit);
        // Not even the first run fits, so the record cannot be cut.
        if (cut <= record.firstVcn) return false;
        // The record keeps [firstVcn, cut).
        const std::vector<std::uint8_t> kept = Pairs(vol_, attempt.runs, record.firstVcn, cut);
        // The attribute is resized to fit exactly the kept pairs. Its pairs area is then cleared
        // before the copy, so every byte between the pairs and the attribute's end is zero.
        if (kept.empty() || ntfs_attr_record_resize(m, a, static_cast<u32>(pairsAt + static_cast<std::int64_t>(kept.size()))) != 0) {
            return false;
        }
        std::memset(reinterpret_cast<std::uint8_t*>(a) + pairsAt, 0, le32_to_cpu(a->length) - static_cast<std::uint32_t>(pairsAt));
        std::memcpy(reinterpret_cast<std::uint8_t*>(a) + pairsAt, kept.data(), kept.size());
        // The record now ends at cut - 1. The VCNs from cut to lastVcn go to the new records made
        // below.
        a->highest_vcn = cpu_to_sle64(cut - 1);

        // The rest, record by record, each as full as its pairs let it be.
        const std::size_t header = offsetof(ATTR_RECORD, compressed_size) +
                                   ((flags & (ATTR_IS_COMPRESSED | ATTR_IS_SPARSE)) != 0 ? sizeof(sle64) : 0);
        // Each pass takes a fresh MFT record and fills it with the next part of the range, until
        // everything up to lastVcn is covered.
        for (std::int64_t from = cut; from < next;) {
            TakenRecord taken;
            if (!records_.Take(taken)) return false;
            std::vector<std::uint8_t> extent = NewExtentRecord(vol_, taken, baseReference);
            if (extent.empty()) return false;
            auto* e = reinterpret_cast<MFT_RECORD*>(extent.data());
            const std::size_t at = le16_to_cpu(e->attrs_offset);
            // Space for pairs in a new record is the record size, less the attributes' offset, the
            // header and the 8-byte end marker, rounded down to 8. With a 1024-byte record,
            // attributes at 56 and a 64-byte header, that is 896.
            const std::int64_t space = (recordSize - static_cast<std::int64_t>(at) - 8 - static_cast<std::int64_t>(header)) & ~std::int64_t{7};
            const std::int64_t to = FitEnd(vol_, attempt.runs, from, next, space, unit);
            if (to <= from) return false;
            const std::vector<std::uint8_t> pairs = Pairs(vol_, attempt.runs, from, to);
            if (pairs.empty()) return false;
            const std::size_t length = header + Align8(pairs.size());
            auto* x = reinterpret_cast<ATTR_RECORD*>(extent.data() + at);
            // The attribute and the end marker after it are zeroed together, so every field not
            // set below is zero.
            std::memset(x, 0, length + 8);
            x->type = AT_DATA;
            x->length = cpu_to_le32(static_cast<u32>(length));
            x->non_resident = 1;
            x->name_length = 0;
            // The attribute has no name, so name_offset and mapping_pairs_offset both point just
            // past the header.
            x->name_offset = cpu_to_le16(static_cast<u16>(header));
            x->flags = flags;
            // The record is new, so its only attribute takes instance 0 and next_attr_instance
            // becomes 1.
            x->instance = const_cpu_to_le16(0);
            x->lowest_vcn = cpu_to_sle64(from);
            x->highest_vcn = cpu_to_sle64(to - 1);
            x->mapping_pairs_offset = cpu_to_le16(static_cast<u16>(header));
            x->compression_unit = compressionUnit;
            std::memcpy(extent.data() + at + header, pairs.data(), pairs.size());
            auto* end = reinterpret_cast<ATTR_RECORD*>(extent.data() + at + length);
            end->type = AT_END;
            end->length = const_cpu_to_le32(0);
            e->bytes_in_use = cpu_to_le32(static_cast<u32>(at + length + 8));
            e->next_attr_instance = const_cpu_to_le16(1);
            // Each extent gets a list entry of its own. These entries are placed among the others
            // once every record has been cut.
            AttrListEntry entry;
            entry.type = le32_to_cpu(AT_DATA);
            entry.lowestVcn = from;
            entry.reference = MK_MREF(taken.number, taken.sequence);
            entry.instance = 0;
            added.push_back(std::move(entry));
            attempt.created.emplace_back(taken, std::move(extent));
            from = to;
        }
    }

    std::vector<std::uint8_t>& baseImage = attempt.Image(base);
    // A base without a list gets entries built from its own attributes, each naming baseReference,
    // before the new entries are inserted.
    if (!hadList && !RecordAttributes(baseImage.data(), baseImage.size(), baseReference, entries)) return false;
    // Each new extent goes after the last entry of the same attribute that begins before it.
    for (const AttrListEntry& entry : added) {
        std::size_t at = entries.size();
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].type == entry.type && entries[k].name == entry.name && entries[k].lowestVcn < entry.lowestVcn) at = k + 1;
        }
        // Appending at the end is allowed only when the list's last entry has the same type.
        // Otherwise no piece of this attribute precedes the new one, and the try fails.
        if (at == entries.size() && (entries.empty() || entries.back().type != entry.type)) return false;
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
    attempt.list = EncodeAttrList(entries);
    return PlaceList(attempt, baseImage, attempt.list);
}

bool MappingGrowth::PlaceList(Attempt& attempt, std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& list) {
    auto* m = reinterpret_cast<MFT_RECORD*>(image.data());
    ATTR_RECORD* a = FindAttribute(image.data(), image.size(), AT_ATTRIBUTE_LIST);
    const auto size = static_cast<u32>(list.size());
    // In the base record where it fits.
    if (a != nullptr && !a->non_resident) {
        // The image is copied first, so it can be restored exactly as it was if the resize fails.
        std::vector<std::uint8_t> saved = image;
        if (ntfs_resident_attr_value_resize(m, a, size) == 0) {
            std::memcpy(reinterpret_cast<std::uint8_t*>(a) + le16_to_cpu(a->value_offset), list.data(), list.size());
            return true;
        }
        // The move replaces the buffer, so m and a are looked up again in the restored image.
        image = std::move(saved);
        m = reinterpret_cast<MFT_RECORD*>(image.data());
        a = FindAttribute(image.data(), image.size(), AT_ATTRIBUTE_LIST);
    } else if (a == nullptr) {
        // A new resident list consists of the resident header and then the list bytes, rounded up
        // to 8. name_offset points just past the header, since there is no name.
        const std::size_t header = offsetof(ATTR_RECORD, resident_end);
        const std::size_t length = Align8(header + list.size());
        std::uint8_t* pos = PlaceFor(image.data(), image.size(), AT_ATTRIBUTE_LIST);
        // When the record lacks room, the code falls through and the list is made non-resident.
        if (ntfs_make_room_for_attr(m, pos, static_cast<u32>(length)) == 0) {
            auto* x = reinterpret_cast<ATTR_RECORD*>(pos);
            std::memset(x, 0, length);
            x->type = AT_ATTRIBUTE_LIST;
            x->length = cpu_to_le32(static_cast<u32>(length));
            x->name_offset = cpu_to_le16(static_cast<u16>(header));
            // The new attribute takes the record's next instance number, which is then advanced.
            x->instance = m->next_attr_instance;
            x->value_length = cpu_to_le32(size);
            x->value_offset = cpu_to_le16(static_cast<u16>(header));
            std::memcpy(pos + header, list.data(), list.size());
            m->next_attr_instance = cpu_to_le16(static_cast<u16>(le16_to_cpu(m->next_attr_instance) + 1));
            return true;
        }
    }
    // In clusters of its own, always fresh ones: the list a crash may need stays where it is until
    // the base record names the new one.
    const std::int64_t clusters = (static_cast<std::int64_t>(list.size()) + vol_->cluster_size - 1) >> vol_->cluster_size_bits;
    // A candidate is refused when it overlaps any cluster already claimed, whether by earlier
    // files in this commit or by this try.
    const std::int64_t lcn = find_(clusters, [&](std::int64_t first, std::int64_t count) {
        const auto meets = [&](const std::vector<ClusterRun>& runs) {
            for (const ClusterRun& run : runs) {
                if (first < run.lcn + run.length && run.lcn < first + count) return true;
            }
            return false;
        };
        return !meets(claims_) && !meets(attempt.claims);
    });
    if (lcn < 0) return false;
    le16 instance = m->next_attr_instance;
    bool newInstance = true;
    // An existing list keeps its instance number. If it was non-resident, its old clusters are
    // queued to be freed, and its record is resized to zero before the new one is made.
    if (a != nullptr) {
        instance = a->instance;
        newInstance = false;
        if (a->non_resident) {
            LibraryMemory<runlist_element> old(ntfs_mapping_pairs_decompress(vol_, a, nullptr));
            if (!old) return false;
            for (const runlist_element* e = old.Get(); e->length != 0; ++e) {
                // Holes in the old runlist (negative LCNs) hold no clusters, so they are not
                // freed.
                if (e->lcn >= 0) attempt.frees.push_back({e->lcn, e->length});
            }
        }
        if (ntfs_attr_record_resize(m, a, 0) != 0) return false;
    }
    // One run of the chosen clusters at VCN 0, followed by the terminator; the pairs are built
    // from this.
    const runlist_element rl[2] = {{0, lcn, clusters}, {clusters, LCN_ENOENT, 0}};
    const int pairsSize = ntfs_get_size_for_mapping_pairs(vol_, rl, 0, INT_MAX);
    if (pairsSize <= 0) return false;
    const std::size_t header = offsetof(ATTR_RECORD, compressed_size);
    const std::size_t length = header + Align8(static_cast<std::size_t>(pairsSize));
    std::uint8_t* pos = PlaceFor(image.data(), image.size(), AT_ATTRIBUTE_LIST);
    if (ntfs_make_room_for_attr(m, pos, static_cast<u32>(length)) != 0) return false;
    auto* x = reinterpret_cast<ATTR_RECORD*>(pos);
    std::memset(x, 0, length);
    x->type = AT_ATTRIBUTE_LIST;
    x->length = cpu_to_le32(static_cast<u32>(length));
    x->non_resident = 1;
    x->name_offset = cpu_to_le16(static_cast<u16>(header));
    x->instance = instance;
    x->lowest_vcn = const_cpu_to_sle64(0);
    x->highest_vcn = cpu_to_sle64(clusters - 1);
    x->mapping_pairs_offset = cpu_to_le16(static_cast<u16>(header));
    // allocated_size counts whole clusters, while data_size and initialized_size count only the
    // list's bytes.
    x->allocated_size = cpu_to_sle64(clusters << vol_->cluster_size_bits);
    x->data_size = cpu_to_sle64(static_cast<s64>(list.size()));
    x->initialized_size = cpu_to_sle64(static_cast<s64>(list.size()));
    if (ntfs_mapping_pairs_build(vol_, pos + header, pairsSize, rl, 0, nullptr) != 0) return false;
    // Only a newly created attribute advances next_attr_instance; a replaced attribute reuses its
    // old instance.
    if (newInstance) m->next_attr_instance = cpu_to_le16(static_cast<u16>(le16_to_cpu(m->next_attr_instance) + 1));
    // The list's clusters are written whole, with zeros from the list's end to the end of the last
    // cluster.
    Block block{lcn, std::vector<std::uint8_t>(static_cast<std::size_t>(clusters << vol_->cluster_size_bits), 0)};
    std::memcpy(block.bytes.data(), list.data(), list.size());
    attempt.blocks.push_back(std::move(block));
    // Claiming the clusters stops later tries and later files from choosing them too.
    attempt.claims.push_back({lcn, clusters});
    return true;
}

void MappingGrowth::Written() {
    for (ListChange& change : lists_) {
        // The inode's old list is released with free, so the replacement copy is allocated with
        // malloc to match.
        auto* bytes = static_cast<u8*>(std::malloc(change.bytes.size()));
        // Without memory the old list stays: the file's records no longer cover its runs, and its
        // next move is refused.
        if (bytes == nullptr) continue;
        std::memcpy(bytes, change.bytes.data(), change.bytes.size());
        std::free(change.base->attr_list);
        change.base->attr_list = bytes;
        change.base->attr_list_size = static_cast<u32>(change.bytes.size());
        NInoSetAttrList(change.base);
    }
    // Each change is applied once, so the next commit starts with no pending lists.
    lists_.clear();
}

}  // namespace dos
