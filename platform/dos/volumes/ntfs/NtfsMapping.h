// SPDX-License-Identifier: GPL-2.0-or-later
// A file's data mapping as the volume holds it: the runs of its unnamed $DATA attribute, and the
// attribute records that hold their mapping pairs, each covering a range of VCNs (one record, or
// with an attribute list the base record and its extent records). A move rewrites the mapping
// pairs in place, each record for the range it already covers: no record is allocated or freed
// and the attribute list never changes, so every record on disk is always a valid old or new
// version of itself.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Platform.h"
#include "platform/dos/volumes/RunRemap.h"

struct _ntfs_inode;
struct _ntfs_volume;

namespace dos {

struct MappingRecord {
    _ntfs_inode* holder;   // the base inode or the extent inode whose record holds the piece
    std::uint32_t offset;  // of the attribute record within it
    std::int64_t firstVcn, lastVcn;
};

struct DataMapping {
    std::vector<ClusterRun> runs;  // from VCN 0 to the end of the allocation
    std::int64_t unitClusters = 1;  // moves of a compressed or sparse file keep whole units
};

// The unnamed $DATA runs of the file. STATUS_END_OF_FILE when its data lies in its record (or
// it has none), STATUS_FILE_CORRUPT_ERROR when the runs cannot be read.
plat::NTSTATUS ReadDataMapping(_ntfs_inode* ni, DataMapping& mapping);

// The records that hold the mapping, in VCN order; false unless they cover the runs exactly,
// one after another.
bool FindMappingRecords(_ntfs_inode* ni, const std::vector<ClusterRun>& runs, std::vector<MappingRecord>& records);

// Whether every record whose range meets [vcn, end) can hold its piece of runs.
bool MappingFits(_ntfs_volume* vol, const std::vector<MappingRecord>& records, const std::vector<ClusterRun>& runs,
                 std::int64_t vcn, std::int64_t end);

// Rewrites, one record write each, the records whose piece of the mapping differs from runs, and
// keeps libntfs-3g's copies of them in step. False when a record could not be built or written.
bool WriteMapping(_ntfs_volume* vol, const std::vector<MappingRecord>& records, const std::vector<ClusterRun>& runs);

}  // namespace dos
