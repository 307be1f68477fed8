// SPDX-License-Identifier: GPL-2.0-or-later
// What the first run on a volume does with a commit its journal still holds (a run before it was
// killed, lost power or failed a barrier after writing the entry): finish it or undo it, before
// anything else judges the volume, as a journaling file system replays its log at mount, but only
// once it has proved that the volume is as the interrupted run left it:
//   - the entry is for this volume (its file is named for these bytes; its shape is this one's);
//   - each record the commit writes holds, sector by sector (512 bytes), its bytes before or after;
//   - each moved file's base record is as it was;
//   - when the commit is to be finished, the data in the range of each record not yet written
//     equals its copy (nobody wrote to the file through its old mapping);
//   - no record outside the entry refers to a cluster the commit claims or frees.
// Then, when any sector of any record is new, the commit had passed its first barrier (the
// copies and claims are on disk): the claims are marked again, every record is written whole
// from its new bytes (a record torn by the device included) and the freed clusters are freed.
// When every record is wholly old, no record was written: the claims are given back. Anything
// else means another system wrote to the volume in between: nothing is touched, the entry is kept
// and what was found is said.
#pragma once

#include <string>

#include "platform/dos/volumes/ntfs/CommitJournal.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"

namespace dos {

enum class Recovery {
    Nothing,    // no entry waited (or one cut short while it was written: no volume write followed it)
    Completed,  // the commit is on disk whole, the entry retired (a look: it would be)
    Undone,     // the commit's claims are given back, the entry retired (a look: they would be)
    Waits,      // the volume cannot be written now: the entry kept
    Changed,    // the volume is not as the interrupted run left it: nothing touched, the entry kept
    Foreign,    // the entry is for another volume: nothing touched, the entry kept
    Damaged,    // the entry changed since it was written: nothing touched, the entry kept
    Failed,     // a read or a write failed: the entry kept
};

struct RecoveryResult {
    Recovery outcome = Recovery::Nothing;
    std::string found;  // what the proof found, for Changed, Foreign and Failed
};

// $MFT's record 0 and its copy in $MFTMirr, which a commit writes where $MFT grows, must match
// for libntfs-3g to mount the volume: a power loss between the two writes leaves it unmountable.
// Where entry writes both, each holds its bytes before the commit, after it, or a mix, and not
// both are as before, both are written whole from the entry (the commit had passed the barriers
// before record 0), so that the volume mounts and Recover can prove the rest. Returns whether it
// wrote.
bool MendMirror(BlockDevice& device, const JournalEntry& entry);

// Proves the entry journal holds against the volume mounted and, with apply (on a volume that
// may be written), finishes or undoes it. Without apply nothing is written, the journal included.
RecoveryResult Recover(NtfsMount& mount, JournalFile& journal, bool apply);

}  // namespace dos
