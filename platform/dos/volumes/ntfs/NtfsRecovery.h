// SPDX-License-Identifier: GPL-2.0-or-later
// What the first run on a volume does with a commit its journal still holds (a run before it was
// killed, lost power or failed a barrier after writing the entry): finish it or undo it, before
// anything else reads the volume, as a journaling file system replays its log at mount.
//
// Each record the commit writes is compared with its bytes before and after, 512-byte sector by
// sector. When any sector of any record is new, the commit had passed its first barrier (the
// copies and claims are on disk): every record is written whole from its new bytes (a record torn
// by the device included), the claims are marked again and the freed clusters freed. When every
// record is wholly old, no record was written: the claims are given back. Clusters are marked
// free only where no record of the volume refers to them. A sector that is neither old nor new
// means the volume changed since (another system wrote it): nothing is touched.
#pragma once

#include <string>

#include "platform/dos/volumes/ntfs/CommitJournal.h"
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"

namespace dos {

enum class Recovery {
    Nothing,    // no entry waited
    Completed,  // the commit is on disk whole, the entry retired
    Undone,     // the commit's claims are given back, the entry retired
    Changed,    // the volume changed since the entry was written: nothing touched, the entry kept
    Failed,     // a read or write failed, or the volume cannot be written: the entry kept
};

// Finishes or undoes the entry journal holds for the volume mounted (read-write).
Recovery Recover(NtfsMount& mount, VolumeBitmap& bitmap, JournalFile& journal);

// Whether journal holds an entry not yet retired (for a look that writes nothing).
bool CommitWaits(JournalFile& journal);

}  // namespace dos
