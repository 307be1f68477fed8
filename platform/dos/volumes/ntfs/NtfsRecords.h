// SPDX-License-Identifier: GPL-2.0-or-later
// MFT records as their bytes lie on the device, update sequence applied: where a record lies,
// and its bytes read and written raw, so that what the journal holds is exactly what is written.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct _ntfs_attr;
struct _ntfs_volume;

namespace dos {

using DevicePieces = std::vector<std::pair<std::int64_t, std::int64_t>>;  // offset, length

// The pieces of the device that MFT record number lies on, in order (more than one where it
// straddles two runs of $MFT). False when $MFT does not map it.
bool RecordPieces(_ntfs_volume* vol, std::uint64_t number, DevicePieces& pieces);
// The same for record number of the records that attribute holds ($MFT's data, $MFTMirr's).
bool RecordPiecesIn(_ntfs_volume* vol, _ntfs_attr* attribute, std::uint64_t number, DevicePieces& pieces);
// The bytes of the pieces, one after another. False on a read error.
bool ReadPieces(_ntfs_volume* vol, const DevicePieces& pieces, std::vector<std::uint8_t>& bytes);
// Writes bytes over the pieces, one after another. False on a write error.
bool WritePieces(_ntfs_volume* vol, const DevicePieces& pieces, const std::vector<std::uint8_t>& bytes);

// Writes many records' bytes over their pieces, records that lie one after another on the device
// with one write: a commit writes a record for each of thousands of small files, most of them
// neighbours in $MFT. Each record is still whole on disk, old, new, or (on a device that tears
// writes) a mix of its sectors that the journal completes. False on a write error.
class RecordWrites {
public:
    void Add(const DevicePieces& pieces, const std::vector<std::uint8_t>& bytes);
    bool Write(_ntfs_volume* vol);

private:
    struct Piece {
        std::int64_t offset, length;
        const std::uint8_t* bytes;
    };
    std::vector<Piece> pieces_;
    std::vector<std::uint8_t> joined_;
};

}  // namespace dos
