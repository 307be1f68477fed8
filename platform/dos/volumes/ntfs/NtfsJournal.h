// SPDX-License-Identifier: GPL-2.0-or-later
// The commit journal of one volume as a run uses it: opened when the volume is mounted, before
// anything judges the volume; its last commit finished or undone there once proved (see
// NtfsRecovery.h), or kept and said; asked before moves whether commits can be journaled; set
// aside on its user's word.
#pragma once

#include <memory>
#include <string>

#include "platform/dos/Volume.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"

namespace dos {

class VolumeJournal {
public:
    explicit VolumeJournal(JournalOpener open) : open_(std::move(open)) {}

    // Opens the journal of the volume mounted and acts on what it holds: with apply, finishes or
    // undoes its last commit where the volume may be written and the proof holds; a look only
    // tells. Returns whether it wrote to the volume.
    bool Open(NtfsMount& mount, bool apply);
    // Before the volume on device mounts where it did not: mends $MFT's record 0 and its mirror from
    // the volume's entry (see MendMirror). Returns whether it wrote.
    bool MendBeforeMount(BlockDevice& device);
    // Where commits are journaled; nullptr without a journal (a run that journals nothing).
    JournalFile* File() const { return file_.get(); }
    // Whether moves are refused: the journal cannot be written, or holds a commit left as it was.
    bool RefusesMoves() const { return condition_ != VolumeCondition::Writable; }
    // A commit's entry could not be written (err: errno): no move is made from now on.
    void WriteFailed(int err);
    // Why, in words, after WriteFailed.
    std::string Trouble() const { return detail_; }
    // Adds what the journal says of the volume to facts made of the rest: its condition where the
    // rest leaves the volume writable, the note of its last commit.
    void Describe(VolumeFacts& facts) const;
    // Sets the entry that keeps moves refused aside (see Volume::ForgetJournal).
    std::string Forget();

private:
    void Refuse(VolumeCondition condition, std::string detail, int err = 0);

    JournalOpener open_;
    std::unique_ptr<JournalFile> file_;
    std::unique_ptr<JournalFile> firstFormat_;  // an earlier version's, named by the serial alone
    VolumeCondition condition_ = VolumeCondition::Writable;  // Writable, NoJournal or JournalKept
    int error_ = 0;
    std::string detail_;
    JournalNote note_ = JournalNote::None;
};

// Why a journal file cannot be written, in words: the file system full or read-only, or errno's.
std::string JournalTrouble(const std::string& path, int err);

}  // namespace dos
