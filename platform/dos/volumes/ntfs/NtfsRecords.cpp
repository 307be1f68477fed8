// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsRecords.h"

#include <algorithm>
#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

// Looks the record up in $MFT's own data attribute; RecordPiecesIn does the walk.
bool RecordPieces(ntfs_volume* vol, std::uint64_t number, DevicePieces& pieces) {
    return RecordPiecesIn(vol, vol->mft_na, number, pieces);
}

// Walks the record's byte range one cluster at a time, maps each VCN to its LCN, and joins pieces
// that follow one another on the device. For example, with 512-byte clusters and 1024-byte
// records, record 3 spans bytes 3072 to 4095, which are VCNs 6 and 7; when those map to adjacent
// LCNs the result is one piece of 1024 bytes.
bool RecordPiecesIn(ntfs_volume* vol, ntfs_attr* attribute, std::uint64_t number, DevicePieces& pieces) {
    pieces.clear();
    const std::int64_t first = static_cast<std::int64_t>(number) * vol->mft_record_size;
    const std::int64_t end = first + vol->mft_record_size;
    for (std::int64_t at = first; at < end;) {
        const VCN vcn = at >> vol->cluster_size_bits;
        const LCN lcn = ntfs_attr_vcn_to_lcn(attribute, vcn);
        // A negative LCN means this VCN cannot be mapped; pieces is then left holding only the
        // part found so far.
        if (lcn < 0) return false;
        const std::int64_t within = at - (vcn << vol->cluster_size_bits);
        // A piece ends at the end of its cluster or at the end of the record, whichever comes
        // first.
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

// The bytes come back in the order of pieces, so byte k of the record is bytes[k]. On a read
// error, bytes holds what was read before it.
bool ReadPieces(ntfs_volume* vol, const DevicePieces& pieces, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    for (const auto& [offset, length] : pieces) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(length));
        if (vol->dev->d_ops->pread(vol->dev, bytes.data() + at, length, offset) != length) return false;
    }
    return true;
}

// Takes bytes in order, one piece after another. It stops before a piece that bytes is too short
// for. It returns false when bytes is longer than the pieces, but only after every piece has been
// written.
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

// Keeps pointers into bytes and makes no copy, so bytes must stay alive and unresized until Write.
void RecordWrites::Add(const DevicePieces& pieces, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    for (const auto& [offset, length] : pieces) {
        pieces_.push_back({offset, length, bytes.data() + at});
        at += static_cast<std::size_t>(length);
    }
}

bool RecordWrites::Write(ntfs_volume* vol) {
    constexpr std::int64_t kMostBytes = std::int64_t{1} << 20;
    // Sorting by offset puts device neighbours next to each other, so that the loop below can join
    // them.
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    for (std::size_t first = 0; first < pieces_.size();) {
        std::size_t last = first + 1;
        std::int64_t end = pieces_[first].offset + pieces_[first].length;
        // Pieces are joined while the next one starts exactly where the run ends and the run is
        // still under 1 MiB. One write can therefore pass 1 MiB by up to the last piece's length.
        while (last < pieces_.size() && pieces_[last].offset == end && end - pieces_[first].offset < kMostBytes) {
            end += pieces_[last].length;
            ++last;
        }
        const std::int64_t length = end - pieces_[first].offset;
        const std::uint8_t* bytes = pieces_[first].bytes;
        // A lone piece is written straight from its own bytes. Joined pieces are first gathered
        // into joined_, each at its distance from the run's first offset.
        if (last - first > 1) {
            joined_.resize(static_cast<std::size_t>(length));
            for (std::size_t i = first; i < last; ++i) {
                std::memcpy(joined_.data() + (pieces_[i].offset - pieces_[first].offset), pieces_[i].bytes,
                            static_cast<std::size_t>(pieces_[i].length));
            }
            bytes = joined_.data();
        }
        if (vol->dev->d_ops->pwrite(vol->dev, bytes, length, pieces_[first].offset) != length) return false;
        first = last;
    }
    // Pieces are dropped only on success. After a failed write, they stay for another try.
    pieces_.clear();
    return true;
}

}  // namespace dos
