// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/DiskPartitions.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace dos {

namespace {

// libblkid reports partition starts and sizes in 512-byte sectors whatever the device's own sector
// size, so this constant is used only to turn those counts into byte offsets and to size a
// one-sector read.
constexpr std::int64_t kSectorBytes = 512;  // libblkid counts partitions in 512-byte sectors

// Lets Probe free the libblkid probe on every return path of ReadPartitions, including the early
// failures.
struct ProbeFree {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree>;

struct Partition {
    int number;
    std::int64_t offset;
    std::int64_t length;
    bool extended;  // holds the table of the logical partitions, not a volume
};

enum class Read { Ntfs, Other, Failed };

// Reads one sector at offset. Only a read error gives Failed: a short read near the end of the
// disk reads as Other, because IsNtfsBootSector refuses fewer than 512 bytes.
Read ReadsAsNtfs(int fd, std::int64_t offset) {
    std::uint8_t sector[kSectorBytes];
    const ssize_t n = ::pread(fd, sector, sizeof sector, offset);
    if (n < 0) return Read::Failed;
    return IsNtfsBootSector(sector, static_cast<std::size_t>(n)) ? Read::Ntfs : Read::Other;
}

// The partitions of the table at the start of fd (none when there is no table).
bool ReadPartitions(int fd, std::int64_t size, std::vector<Partition>& partitions) {
    Probe probe(blkid_new_probe());
    // The probe sees only bytes [0, size) of fd; false here becomes Unreadable in
    // LocateNtfsVolume.
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, size) != 0) return false;
    // Superblock probing is turned off and partition probing on, so only a table is looked for,
    // never a file system at the start.
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    // No table is not an error: the list stays empty, which LocateNtfsVolume turns into NotNtfs or
    // NoSuchPartition.
    if (list == nullptr) return true;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition entry = blkid_partlist_get_partition(list, i);
        if (entry == nullptr) continue;
        // Sector counts become bytes: a partition starting at sector 2048 gets offset 2048 * 512 =
        // 1048576.
        partitions.push_back({blkid_partition_get_partno(entry),
                              static_cast<std::int64_t>(blkid_partition_get_start(entry)) * kSectorBytes,
                              static_cast<std::int64_t>(blkid_partition_get_size(entry)) * kSectorBytes,
                              blkid_partition_is_extended(entry) != 0});
    }
    return true;
}

bool EndsPastDisk(const Partition& partition, std::int64_t size) {
    // Compares length with size - offset rather than offset + length with size, so huge values
    // cannot wrap. Example: size 1000, offset 900, length 200 gives 200 > 100, past the end.
    return partition.offset < 0 || partition.length <= 0 || partition.offset > size ||
           partition.length > size - partition.offset;
}

}  // namespace

// Checks the OEM name at bytes 3 to 10, the 0x55 0xAA signature at 510 and 511, bytes per sector
// (little-endian at 11 and 12) and a nonzero count at 13. Example: bytes 0x00 0x02 at 11 and 12
// give 512.
bool IsNtfsBootSector(const std::uint8_t* sector, std::size_t bytes) {
    if (bytes < kSectorBytes) return false;
    if (std::memcmp(sector + 3, "NTFS    ", 8) != 0) return false;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
    const unsigned sectorBytes = sector[11] | (sector[12] << 8);
    // x & (x - 1) is zero only for powers of two (and zero, which the range excludes), so 512
    // passes and 768 does not.
    return sectorBytes >= 256 && sectorBytes <= 4096 && (sectorBytes & (sectorBytes - 1)) == 0 && sector[13] != 0;
}

VolumePlace LocateNtfsVolume(int fd, std::int64_t size, int choice) {
    VolumePlace place;
    place.placement = Placement::NotNtfs;
    // With no partition chosen, the start of the device is tried first. An NTFS boot sector there
    // makes the whole size the volume, with partition left at 0.
    if (choice == 0) {
        const Read start = ReadsAsNtfs(fd, 0);
        if (start == Read::Failed) {
            place.placement = Placement::Unreadable;
            return place;
        }
        if (start == Read::Ntfs) {
            place.placement = Placement::Found;
            place.length = size;
            return place;
        }
    }
    // Reached with a chosen partition, or with none chosen and no NTFS at the start.
    std::vector<Partition> partitions;
    if (!ReadPartitions(fd, size, partitions)) {
        place.placement = Placement::Unreadable;
        return place;
    }
    const Partition* found = nullptr;
    // Every partition is read, even after the chosen one is met, so ntfsPartitions counts all NTFS
    // partitions of the table.
    for (const Partition& partition : partitions) {
        // A partition that starts past the end has no boot sector to read; one that starts
        // within but ends past the end is still recognised, so that it is refused by name.
        const bool ntfs = !partition.extended && partition.offset >= 0 && partition.offset < size &&
                          ReadsAsNtfs(fd, partition.offset) == Read::Ntfs;
        if (ntfs) ++place.ntfsPartitions;
        // If two entries share the chosen number, the last one decides.
        if (choice != 0 && partition.number == choice) {
            found = &partition;
            place.placement = ntfs ? Placement::Found : Placement::NotNtfs;
        } else if (choice == 0 && ntfs) {
            // With no choice, found ends as the last NTFS partition seen; it is used only when it
            // was the only one.
            found = &partition;
        }
    }
    if (choice != 0 && found == nullptr) {
        place.placement = Placement::NoSuchPartition;
        return place;
    }
    if (choice == 0) {
        if (place.ntfsPartitions == 0) return place;  // NotNtfs
        if (place.ntfsPartitions > 1) {
            place.placement = Placement::Ambiguous;
            return place;
        }
        place.placement = Placement::Found;
    }
    // found is non-null here: a chosen partition that was missing returned above, and with no
    // choice exactly one NTFS partition set it. The number is reported even when the partition is
    // not NTFS.
    place.partition = found->number;
    if (place.placement != Placement::Found) return place;
    // The range check comes after recognition, so an NTFS partition that runs past the end gives
    // PastDiskEnd, not NotNtfs.
    if (EndsPastDisk(*found, size)) {
        place.placement = Placement::PastDiskEnd;
        return place;
    }
    place.offset = found->offset;
    place.length = found->length;
    return place;
}

}  // namespace dos
