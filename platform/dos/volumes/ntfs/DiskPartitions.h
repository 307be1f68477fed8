// SPDX-License-Identifier: GPL-2.0-or-later
// Where the NTFS volume of a drive lies on what its link names: the whole file or device when it
// begins with an NTFS boot sector (an image of a volume, or a partition), else the partition of
// its MBR or GPT table that does. Partitions are recognised by their boot sector, never by their
// type, which other file systems share (exFAT has the MBR type of NTFS).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

enum class Placement {
    Unknown,          // not looked at yet
    Found,            // offset and length say where
    NotNtfs,          // no NTFS boot sector: not at the start, not in any partition (or the chosen one)
    Ambiguous,        // several NTFS partitions and none chosen
    NoSuchPartition,  // the chosen partition is not in a table (or there is no table)
    PastDiskEnd,      // the partition ends past the end of the disk
    Unreadable,       // the disk could not be read
};

struct VolumePlace {
    Placement placement = Placement::Unknown;
    int partition = 0;       // 0: the whole file or device; else its number as Linux numbers it (sdbN)
    int ntfsPartitions = 0;  // NTFS partitions the table holds
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// Looks at the size bytes of the open file or device fd, reading only. choice: the partition the
// drive's link names, 0 for none.
VolumePlace LocateNtfsVolume(int fd, std::int64_t size, int choice);

// Whether the first bytes of a volume are an NTFS boot sector.
bool IsNtfsBootSector(const std::uint8_t* sector, std::size_t bytes);

}  // namespace dos
