// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsAccounting.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dos/volumes/ClusterBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsHandles.h"

namespace dos {

namespace {

// Marks a run as referred to in referenced (one bit per cluster of the volume); false when the
// run leaves the volume or a cluster of it is already referred to.
bool Claim(ClusterBitmap& referenced, std::int64_t lcn, std::int64_t length) {
    if (!referenced.AllMarked(lcn, length, false)) return false;
    referenced.Mark(lcn, length, true);
    return true;
}

bool ClaimAttribute(ntfs_volume* vol, ATTR_RECORD* a, std::uint32_t length, ClusterBitmap& referenced) {
    if (length < offsetof(ATTR_RECORD, compressed_size)) return false;
    if (le16_to_cpu(a->mapping_pairs_offset) >= length) return false;
    LibraryMemory<runlist_element> rl(ntfs_mapping_pairs_decompress(vol, a, nullptr));
    if (!rl) return false;
    for (const runlist_element* e = rl.Get(); e->length != 0; ++e) {
        if (e->lcn == LCN_HOLE || e->lcn == LCN_RL_NOT_MAPPED) continue;
        if (!Claim(referenced, e->lcn, e->length)) return false;
    }
    return true;
}

// Claims the clusters of every non-resident attribute of one record; false when the record or
// one of its attributes is malformed or claims a cluster twice.
bool ClaimRecord(ntfs_volume* vol, MFT_RECORD* m, std::uint32_t size, bool markedInUse, ClusterBitmap& referenced) {
    if (m->magic != magic_FILE) return !markedInUse;  // unreadable: fine only if nobody uses it
    if ((m->flags & MFT_RECORD_IN_USE) == 0) return true;
    const std::uint32_t used = le32_to_cpu(m->bytes_in_use);
    if (used > size) return false;
    auto* bytes = reinterpret_cast<std::uint8_t*>(m);
    for (std::uint32_t at = le16_to_cpu(m->attrs_offset);;) {
        if (at > used || used - at < 8) return false;  // every list ends with AT_END
        auto* a = reinterpret_cast<ATTR_RECORD*>(bytes + at);
        if (a->type == AT_END) return true;
        const std::uint32_t length = le32_to_cpu(a->length);
        if (length < offsetof(ATTR_RECORD, value_length) || length > used - at) return false;
        if (a->non_resident && !ClaimAttribute(vol, a, length, referenced)) return false;
        at += length;
    }
}

// Every referred-to cluster must be marked in use.
bool BitmapCovers(VolumeBitmap& volumeBitmap, const ClusterBitmap& referenced) {
    const std::vector<std::uint8_t>& want = referenced.Bytes();
    std::vector<std::uint8_t> bitmap(65536);
    for (std::size_t byte = 0; byte < want.size();) {
        const std::size_t n = std::min(bitmap.size(), want.size() - byte);
        if (!volumeBitmap.Read(static_cast<std::int64_t>(byte), static_cast<std::int64_t>(n), bitmap.data())) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if ((want[byte + i] & ~bitmap[i]) != 0) return false;
        }
        byte += n;
    }
    return true;
}

}  // namespace

Accounting ReferencedClusters(ntfs_volume* vol, ClusterBitmap& referenced, const std::function<bool()>& stop) {
    const std::uint32_t size = vol->mft_record_size;
    const std::int64_t records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
    std::vector<std::uint8_t> inUse(static_cast<std::size_t>((records + 7) / 8));
    if (ntfs_attr_pread(vol->mftbmp_na, 0, static_cast<s64>(inUse.size()), inUse.data()) != static_cast<s64>(inUse.size())) {
        return Accounting::Disagrees;
    }
    constexpr std::int64_t batch = 256;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(batch) * size);
    for (std::int64_t first = 0; first < records; first += batch) {
        if (stop && stop()) return Accounting::Stopped;
        const std::int64_t count = std::min(batch, records - first);
        // Records whose update sequence does not match come back with their magic set to BAAD.
        if (ntfs_attr_mst_pread(vol->mft_na, first * size, count, size, buffer.data()) != count) {
            return Accounting::Disagrees;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t record = first + i;
            const bool markedInUse = ((inUse[static_cast<std::size_t>(record / 8)] >> (record % 8)) & 1) != 0;
            auto* m = reinterpret_cast<MFT_RECORD*>(buffer.data() + static_cast<std::size_t>(i) * size);
            if (!ClaimRecord(vol, m, size, markedInUse, referenced)) return Accounting::Disagrees;
        }
    }
    return Accounting::Agrees;
}

Accounting ClustersAccountedFor(ntfs_volume* vol, VolumeBitmap& bitmap, const std::function<bool()>& stop) {
    ClusterBitmap bits(vol->nr_clusters, false);
    if (Accounting walked = ReferencedClusters(vol, bits, stop); walked != Accounting::Agrees) return walked;
    return BitmapCovers(bitmap, bits) ? Accounting::Agrees : Accounting::Disagrees;
}

}  // namespace dos
