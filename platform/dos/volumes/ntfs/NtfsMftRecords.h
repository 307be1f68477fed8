// SPDX-License-Identifier: GPL-2.0-or-later
// MFT records a commit takes for the new extent records of mappings that grow, as NTFS takes
// them: a free record of $MFT (its bit clear in $MFT's bitmap, not in use), or where none is, the
// next records past $MFT's initialized size, within what $MFT already has allocated. $MFT then
// grows over them: its record 0 (and the copy in $MFTMirr, which must match it for the volume to
// mount) takes the new sizes, written after the new records and before anything names them.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

struct _ntfs_volume;

namespace dos {

class MappingUpdate;

struct TakenRecord {
    std::uint64_t number = 0;
    std::uint16_t sequence = 1;
    std::uint16_t usn = 1;  // the update sequence number it holds, to go on from
};

class MftRecordSource {
public:
    explicit MftRecordSource(_ntfs_volume* vol) : vol_(vol) {}
    // Takes a record. False when none is free and $MFT's allocation holds no more (errno ENOSPC),
    // or $MFT cannot be read.
    bool Take(TakenRecord& record);
    // Whether a record could be taken now, as Take would.
    bool Available();
    const std::vector<std::uint64_t>& Taken() const { return taken_; }
    // Where the taking stands, to go back to when what took the records is given up.
    struct Checkpoint {
        std::size_t taken;
        std::uint64_t scanFrom;
        std::int64_t grown;
    };
    Checkpoint Mark() const;
    void Restore(const Checkpoint& checkpoint);
    // Where $MFT grows: stages its record 0 with the new sizes (in phase), and the mirror's copy.
    // False when record 0 cannot be read or changed.
    bool StageGrowth(MappingUpdate& update, std::uint8_t phase);
    // Once the records are written: libntfs-3g's idea of $MFT's sizes brought in step.
    void Written();

private:
    bool FreeRecord(TakenRecord& record);
    bool Growable() const;
    std::int64_t Initialized() const;

    _ntfs_volume* vol_;
    std::vector<std::uint64_t> taken_;
    std::set<std::uint64_t> takenSet_;
    std::uint64_t scanFrom_ = kFirstTaken;
    std::int64_t grown_ = 0;  // records past the initialized size taken
    // libntfs-3g takes no record below this one for a file of its own.
    static constexpr std::uint64_t kFirstTaken = 64;
};

// An empty extent record of base, in use, laid out as libntfs-3g lays out a record it takes.
std::vector<std::uint8_t> NewExtentRecord(_ntfs_volume* vol, const TakenRecord& record, std::uint64_t baseReference);

// Sets (inUse) or clears the records' bits in $MFT's bitmap, raw. False on a write error, or when
// a bit lies past the bitmap's initialized size.
bool MarkMftRecords(_ntfs_volume* vol, const std::vector<std::uint64_t>& numbers, bool inUse);

// Where the copy of record number (0 to 3) lies in $MFTMirr. False when it does not.
bool MirrorPieces(_ntfs_volume* vol, std::uint64_t number, std::vector<std::pair<std::int64_t, std::int64_t>>& pieces);

}  // namespace dos
