// SPDX-License-Identifier: GPL-2.0-or-later
// A real NTFS volume (an image file or a block device) through libntfs-3g.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/devices/BlockDevice.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"

namespace dos {

// Opens the device a volume lives on, on the drive's first use; nullptr with errno set, and heldBy
// saying who holds it when it is held elsewhere (EBUSY, EAGAIN).
using DeviceOpener = std::function<std::unique_ptr<BlockDevice>(std::string& heldBy)>;

// How many moves one commit may hold: an interruption leaves at most this much undone (the
// files stay where they were), and memory grows with it.
struct CommitGroup {
    std::int64_t bytes = std::int64_t{256} << 20;  // copied
    std::size_t files = 1024;
    double seconds = 2;  // since the oldest move not committed
};

// Whether the clusters moves free are given back where the volume lies, as Windows' NTFS trims
// what it frees: punched out of an image file (which then stays as sparse as it was), discarded
// on a block device. $OMBRIX_TRIM=off keeps them (and their old bytes) where they are.
bool TrimWanted();

// The volume behind an NTFS drive; nothing is opened until the drive's first use. devicePath: an
// image or device that is the volume, or a disk (or its image) with an MBR or GPT table.
// partition: the number of the disk's partition that is the volume, 0 for the one NTFS partition
// the disk holds (see DiskPartitions.h). journal: opens the volume's commit journal (see
// CommitJournal.h); the volume is finished or undone from it at its first use, and no move is
// made on it while the journal cannot be written. owner: how the run names the volume's holder to
// another drive that reaches the same bytes ("drive Q:").
std::shared_ptr<Volume> MakeNtfsVolume(const std::string& devicePath, int partition, JournalOpener journal,
                                       const std::string& owner = {});
// The same over a device of the caller's (name: the path that names it, for the mount check).
// Without a journal opener the commits are not journaled.
std::shared_ptr<Volume> MakeNtfsVolume(const std::string& name, DeviceOpener open, CommitGroup group = {},
                                       JournalOpener journal = nullptr, bool trim = false);

}  // namespace dos
