// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsRecords.h"

#include <algorithm>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

bool RecordPieces(ntfs_volume* vol, std::uint64_t number, DevicePieces& pieces) {
    pieces.clear();
    const std::int64_t first = static_cast<std::int64_t>(number) * vol->mft_record_size;
    const std::int64_t end = first + vol->mft_record_size;
    for (std::int64_t at = first; at < end;) {
        const VCN vcn = at >> vol->cluster_size_bits;
        const LCN lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, vcn);
        if (lcn < 0) return false;
        const std::int64_t within = at - (vcn << vol->cluster_size_bits);
        const std::int64_t length = std::min<std::int64_t>(end - at, vol->cluster_size - within);
        const std::int64_t offset = (lcn << vol->cluster_size_bits) + within;
        if (!pieces.empty() && pieces.back().first + pieces.back().second == offset) {
            pieces.back().second += length;
        } else {
            pieces.emplace_back(offset, length);
        }
        at += length;
    }
    return true;
}

bool ReadPieces(ntfs_volume* vol, const DevicePieces& pieces, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    for (const auto& [offset, length] : pieces) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(length));
        if (vol->dev->d_ops->pread(vol->dev, bytes.data() + at, length, offset) != length) return false;
    }
    return true;
}

bool WritePieces(ntfs_volume* vol, const DevicePieces& pieces, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    for (const auto& [offset, length] : pieces) {
        if (at + static_cast<std::size_t>(length) > bytes.size() ||
            vol->dev->d_ops->pwrite(vol->dev, bytes.data() + at, length, offset) != length) {
            return false;
        }
        at += static_cast<std::size_t>(length);
    }
    return at == bytes.size();
}

}  // namespace dos
