// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsMftRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"
#include "platform/dos/volumes/ntfs/NtfsRecords.h"

namespace dos {

namespace {

// The unnamed $DATA attribute record of $MFT that begins at VCN 0, in record 0's image.
ATTR_RECORD* MftData(std::uint8_t* image, std::size_t size) {
    auto* m = reinterpret_cast<MFT_RECORD*>(image);
    const std::size_t used = std::min<std::size_t>(le32_to_cpu(m->bytes_in_use), size);
    // The loop reads a header only when it fits below used. A zero or overlong length ends the
    // walk with nullptr, so a damaged image can neither loop nor read past used.
    for (std::size_t at = le16_to_cpu(m->attrs_offset); at + offsetof(ATTR_RECORD, name_length) < used;) {
        auto* a = reinterpret_cast<ATTR_RECORD*>(image + at);
        const std::uint32_t length = le32_to_cpu(a->length);
        if (a->type == AT_END || length == 0 || at + length > used) return nullptr;
        // Only the piece that starts at VCN 0 carries the attribute's sizes, which StageGrowth
        // changes. Pieces held in other records start later.
        if (a->type == AT_DATA && a->name_length == 0 && a->non_resident && a->lowest_vcn == 0) return a;
        at += length;
    }
    return nullptr;
}

// The device offset of byte index of $MFT's bitmap; -1 where it has no cluster.
std::int64_t BitmapByteOffset(ntfs_volume* vol, std::int64_t index) {
    ntfs_attr* na = vol->mftbmp_na;
    // A resident bitmap, or a byte at or past the initialized size, gives -1, which MarkMftRecords
    // turns into failure.
    if (!NAttrNonResident(na) || index >= na->initialized_size) return -1;
    const LCN lcn = ntfs_attr_vcn_to_lcn(na, index >> vol->cluster_size_bits);
    if (lcn < 0) return -1;
    // With 4096-byte clusters (bits 12), index 5000 lies in VCN 1 at byte 904. If that VCN maps to
    // LCN 100, the offset is 100*4096+904 = 410504.
    return (lcn << vol->cluster_size_bits) + (index & (vol->cluster_size - 1));
}

}  // namespace

// The number of records covered by $MFT's initialized bytes: 1 MiB with 1024-byte records gives
// 1024.
std::int64_t MftRecordSource::Initialized() const { return vol_->mft_na->initialized_size >> vol_->mft_record_size_bits; }

bool MftRecordSource::FreeRecord(TakenRecord& record) {
    ntfs_attr* bitmap = vol_->mftbmp_na;
    // The scan stops at whichever ends first: the initialized records, or the bits held in the
    // bitmap's initialized bytes.
    const std::int64_t end = std::min<std::int64_t>(Initialized(), bitmap->initialized_size * 8);
    std::vector<std::uint8_t> bits(4096);
    std::vector<std::uint8_t> bytes(vol_->mft_record_size);
    // first is scanFrom_ rounded down to a multiple of 8 (70 gives 64), so first/8 is a whole
    // bitmap byte. Bits below scanFrom_ in that byte are skipped below.
    for (std::int64_t first = static_cast<std::int64_t>(scanFrom_) & ~std::int64_t{7}; first < end;) {
        // Each pass reads up to 4096 bitmap bytes (32768 records). Rounding up reads a last
        // partial byte, and its bits at or past end are skipped.
        const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(bits.size()), (end - first + 7) / 8);
        if (ntfs_attr_pread(bitmap, first / 8, count, bits.data()) != count) return false;
        for (std::int64_t k = 0; k < count; ++k) {
            if (bits[k] == 0xff) continue;
            for (int b = 0; b < 8; ++b) {
                const std::int64_t number = first + 8 * k + b;
                // Records already taken are skipped too, because their bits are not yet set on
                // disk.
                if (number < static_cast<std::int64_t>(scanFrom_) || number >= end || ((bits[k] >> b) & 1) != 0 ||
                    takenSet_.count(static_cast<std::uint64_t>(number)) != 0) {
                    continue;
                }
                // Free by the bitmap; a record that says it is in use is left alone all the same.
                if (ntfs_attr_mst_pread(vol_->mft_na, number << vol_->mft_record_size_bits, 1, vol_->mft_record_size,
                                        bytes.data()) != 1) {
                    continue;
                }
                const auto* m = reinterpret_cast<const MFT_RECORD*>(bytes.data());
                if (!ntfs_is_file_record(m->magic) || (m->flags & MFT_RECORD_IN_USE) != 0) continue;
                record.number = static_cast<std::uint64_t>(number);
                record.sequence = le16_to_cpu(m->sequence_number) == 0 ? 1 : le16_to_cpu(m->sequence_number);
                const std::uint16_t usaAt = le16_to_cpu(m->usa_ofs);
                std::uint16_t usn = 1;
                if ((usaAt & 1) == 0 && usaAt + 2u <= bytes.size()) std::memcpy(&usn, bytes.data() + usaAt, 2);
                // A usa_ofs that is odd or out of range leaves usn at 1, and a USN of 0 or 0xffff
                // also becomes 1.
                record.usn = le16_to_cpu(usn) == 0 || le16_to_cpu(usn) == 0xffff ? 1 : le16_to_cpu(usn);
                // The next scan resumes after this record, so a second Take does not return the
                // same one.
                scanFrom_ = static_cast<std::uint64_t>(number) + 1;
                return true;
            }
        }
        first += 8 * count;
    }
    // After a fruitless scan, scanFrom_ moves to end so later scans skip the searched range.
    // ENOSPC tells Take to try growth.
    scanFrom_ = static_cast<std::uint64_t>(std::max<std::int64_t>(end, static_cast<std::int64_t>(scanFrom_)));
    errno = ENOSPC;
    return false;
}

bool MftRecordSource::Take(TakenRecord& record) {
    if (!FreeRecord(record)) {
        // A failed bitmap read returns false with the errno that read left.
        if (errno != ENOSPC) return false;
        if (!Growable()) {
            errno = ENOSPC;
            return false;
        }
        // Past the initialized size: within $MFT's allocation and its bitmap's initialized bytes.
        const std::int64_t number = Initialized() + grown_;
        ++grown_;
        record = {static_cast<std::uint64_t>(number), 1, 1};
    }
    // taken_ keeps the order for Restore to undo from the back, and takenSet_ serves FreeRecord's
    // lookups.
    taken_.push_back(record.number);
    takenSet_.insert(record.number);
    return true;
}

bool MftRecordSource::Available() {
    // FreeRecord moves scanFrom_ on success and on failure. Putting it back both times means
    // Available takes nothing and the next Take scans from the same place.
    const std::uint64_t from = scanFrom_;
    TakenRecord record;
    if (FreeRecord(record)) {
        scanFrom_ = from;
        return true;
    }
    scanFrom_ = from;
    return Growable();
}

bool MftRecordSource::Growable() const {
    // The records below 24 are kept for $MFT's own extents.
    const std::int64_t number = Initialized() + grown_;
    // The next grown record must fit within $MFT's allocation and have a bit in the bitmap's
    // initialized bytes. The bitmap must be non-resident, so MarkMftRecords can reach its byte on
    // the device.
    const std::int64_t allocated = vol_->mft_na->allocated_size >> vol_->mft_record_size_bits;
    return number >= 24 && number < allocated && number < vol_->mftbmp_na->initialized_size * 8 &&
           NAttrNonResident(vol_->mftbmp_na);
}

MftRecordSource::Checkpoint MftRecordSource::Mark() const { return {taken_.size(), scanFrom_, grown_}; }

void MftRecordSource::Restore(const Checkpoint& checkpoint) {
    // Takes are undone in reverse order, so records taken after the mark become free to FreeRecord
    // again.
    while (taken_.size() > checkpoint.taken) {
        takenSet_.erase(taken_.back());
        taken_.pop_back();
    }
    scanFrom_ = checkpoint.scanFrom;
    grown_ = checkpoint.grown;
}

bool MftRecordSource::StageGrowth(MappingUpdate& update, std::uint8_t phase) {
    if (grown_ == 0) return true;
    std::vector<std::uint8_t>& image = update.Image(vol_->mft_ni);
    ATTR_RECORD* a = MftData(image.data(), image.size());
    if (a == nullptr) return false;
    // 1024 initialized records plus 2 grown, at 1024 bytes each, give 1026*1024 = 1050624 bytes.
    // This must not pass the allocated size.
    const s64 size = (Initialized() + grown_) << vol_->mft_record_size_bits;
    if (size > sle64_to_cpu(a->allocated_size)) return false;
    a->data_size = cpu_to_sle64(size);
    a->initialized_size = cpu_to_sle64(size);
    update.SetPhase(vol_->mft_ni, phase);
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    if (!MirrorPieces(vol_, 0, pieces)) return false;
    // Record 0 is staged once through $MFT's inode image and once as an added record, with mirror
    // set and the same bytes and phase, for its copy in $MFTMirr.
    update.AddRecord(0, image, phase, true, std::move(pieces));
    return true;
}

void MftRecordSource::Written() {
    if (grown_ == 0) return;
    // data_size only grows. grown_ returns to 0, so a second call changes nothing.
    const s64 size = (Initialized() + grown_) << vol_->mft_record_size_bits;
    vol_->mft_na->initialized_size = size;
    vol_->mft_na->data_size = std::max(vol_->mft_na->data_size, size);
    grown_ = 0;
}

std::vector<std::uint8_t> NewExtentRecord(ntfs_volume* vol, const TakenRecord& record, std::uint64_t baseReference) {
    // The layout's defaults are then overwritten with the taken slot's sequence and USN. An empty
    // vector means the layout failed.
    std::vector<std::uint8_t> image(vol->mft_record_size, 0);
    auto* m = reinterpret_cast<MFT_RECORD*>(image.data());
    if (ntfs_mft_record_layout(vol, record.number, m) != 0) return {};
    m->sequence_number = cpu_to_le16(record.sequence);
    const u16 usn = cpu_to_le16(record.usn);
    std::memcpy(image.data() + le16_to_cpu(m->usa_ofs), &usn, 2);
    m->flags = static_cast<MFT_RECORD_FLAGS>(m->flags | MFT_RECORD_IN_USE);
    m->base_mft_record = cpu_to_le64(baseReference);
    return image;
}

bool MarkMftRecords(ntfs_volume* vol, const std::vector<std::uint64_t>& numbers, bool inUse) {
    for (std::uint64_t number : numbers) {
        // Record 77's bit is bit 5 of bitmap byte 9.
        const std::int64_t offset = BitmapByteOffset(vol, static_cast<std::int64_t>(number / 8));
        if (offset < 0) return false;
        std::uint8_t byte = 0;
        if (vol->dev->d_ops->pread(vol->dev, &byte, 1, offset) != 1) return false;
        const auto bit = static_cast<std::uint8_t>(1u << (number % 8));
        const std::uint8_t now = inUse ? (byte | bit) : (byte & ~bit);
        // The byte goes straight to the device, not through libntfs-3g's bitmap attribute. A byte
        // already in the wanted state is not rewritten.
        if (now != byte && vol->dev->d_ops->pwrite(vol->dev, &now, 1, offset) != 1) return false;
    }
    return true;
}

bool MirrorPieces(ntfs_volume* vol, std::uint64_t number, std::vector<std::pair<std::int64_t, std::int64_t>>& pieces) {
    pieces.clear();
    // Only records below mftmirr_size have a copy, and a volume without the mirror attribute
    // fails.
    if (vol->mftmirr_na == nullptr || static_cast<std::int64_t>(number) >= vol->mftmirr_size) return false;
    return RecordPiecesIn(vol, vol->mftmirr_na, number, pieces);
}

}  // namespace dos
