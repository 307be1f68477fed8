// SPDX-License-Identifier: GPL-2.0-or-later
// A file's data mapping as the volume holds it: the runs of its unnamed $DATA attribute, and the
// attribute records that hold their mapping pairs, each covering a range of VCNs (one record, or
// with an attribute list the base record and its extent records). A move rewrites the mapping
// pairs in place, each record for the range it already covers: no record is allocated or freed
// and the attribute list never changes, so every record on disk is always a valid old or new
// version of itself. Each record's pairs begin afresh (the first LCN counted from 0), so every
// record can take its new pairs on its own, whatever the others hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/Platform.h"
#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"

struct _ntfs_inode;
struct _ntfs_volume;

namespace dos {

struct MappingRecord {
    _ntfs_inode* holder;  // the base inode or the extent inode whose MFT record holds the piece
    std::int64_t firstVcn, lastVcn;
};

struct DataMapping {
    std::vector<ClusterRun> runs;  // from VCN 0 to the end of the allocation
};

// The unnamed $DATA runs of the file. STATUS_END_OF_FILE when its data lies in its record (or
// it has none), STATUS_FILE_CORRUPT_ERROR when the runs cannot be read.
plat::NTSTATUS ReadDataMapping(_ntfs_inode* ni, DataMapping& mapping);

// The records that hold the mapping, in VCN order; false unless they cover the runs exactly,
// one after another.
bool FindMappingRecords(_ntfs_inode* ni, const std::vector<ClusterRun>& runs, std::vector<MappingRecord>& records);

// New versions of MFT records, each built on a copy of the record as libntfs-3g holds it: one
// image for each MFT record, however many pieces of mappings it holds. Where a mapping grows, also
// records libntfs-3g does not hold (new extent records, $MFT's record 0 and its mirror), and the
// phase each record is written in (see JournaledRecord).
class MappingUpdate {
public:
    explicit MappingUpdate(_ntfs_volume* vol) : vol_(vol) {}
    // Puts record's piece of runs into its MFT record's image. False, and the image as it was,
    // when the piece does not fit, even with the MFT record's free space given to the attribute.
    bool Stage(const MappingRecord& record, const std::vector<ClusterRun>& runs);
    // The image of holder's MFT record as staged so far (the record as libntfs-3g holds it when
    // nothing is), to be changed in place.
    std::vector<std::uint8_t>& Image(_ntfs_inode* holder);
    // A copy of that image, nothing staged.
    std::vector<std::uint8_t> Current(_ntfs_inode* holder) const;
    // Whether holder's record has an image staged.
    bool Staged(_ntfs_inode* holder) const { return images_.count(holder) != 0; }
    void SetPhase(_ntfs_inode* holder, std::uint8_t phase) { phases_[holder] = phase; }
    // A record written from image (as in memory, before the update sequence is applied) over
    // pieces: a new extent record, or $MFT's record 0 and (mirror) its copy in $MFTMirr.
    void AddRecord(std::uint64_t number, std::vector<std::uint8_t> image, std::uint8_t phase, bool mirror,
                   std::vector<std::pair<std::int64_t, std::int64_t>> pieces);
    // Each changed MFT record as the commit writes it: where it lies and its bytes before and
    // after, as on disk (the update sequence applied), in the order of their phases. False when a
    // record cannot be read.
    bool Prepare(std::vector<JournaledRecord>& records);
    // Writes the records Prepare gave, a phase at a time, barrier() between two phases, and keeps
    // libntfs-3g's copies of the records it holds in step. False when a write or a barrier failed.
    bool Write(const std::vector<JournaledRecord>& records, const std::function<bool()>& barrier);

private:
    struct Added {
        std::uint64_t number;
        std::vector<std::uint8_t> image;
        std::uint8_t phase;
        bool mirror;
        std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    };
    _ntfs_volume* vol_;
    std::map<_ntfs_inode*, std::vector<std::uint8_t>> images_;  // only those that changed
    std::map<_ntfs_inode*, std::uint8_t> phases_;              // where not the last
    std::vector<Added> added_;
    std::map<std::uint64_t, _ntfs_inode*> holders_;           // by record number, once prepared
    std::vector<std::uint8_t> bytes_;                         // a record as read
};

// The bytes of mapping pairs the record's piece could take, its MFT record's free space given to
// it; -1 when the piece cannot be found.
std::int64_t PairsRoom(const MappingRecord& record);
// The most bytes of mapping pairs that runs of the record's range can take, however their LCNs
// lie: a header byte, 8 of length and 8 of LCN each, and the terminator.
std::int64_t MostPairBytes(const std::vector<ClusterRun>& runs, const MappingRecord& record);

// The runs as they will be once the allocated clusters of record's whole range follow one another
// the way a move of [vcn, ...) to lcn begins them: the mapping the record is heading for.
std::vector<ClusterRun> HeadingFor(const std::vector<ClusterRun>& runs, const MappingRecord& record, std::int64_t vcn,
                                   std::int64_t lcn);

}  // namespace dos
