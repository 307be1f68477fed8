// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/dos/UniqueFd.h"
#include "platform/dos/volumes/devices/DeviceNames.h"
#include "platform/dos/volumes/ntfs/NtfsRecovery.h"

namespace dos {

namespace {

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Sets path aside as path.forgotten-TIME, its directory synced: never deleted, so that what it
// holds stays at hand.
std::string SetAside(const std::string& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string aside = path + ".forgotten-" + stamp;
    if (::rename(path.c_str(), aside.c_str()) != 0) return {};
    UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.Get()) != 0) return {};
    return aside;
}

bool HoldsEntry(JournalFile& file) {
    std::vector<std::uint8_t> bytes;
    if (!file.ReadAll(bytes)) return true;  // what cannot be read is not taken for nothing
    const EntryState state = DecodeEntry(bytes).state;
    return state == EntryState::Whole || state == EntryState::Damaged;
}

}  // namespace

std::string JournalTrouble(const std::string& path, int err) {
    const std::string where = MountPointOf(DirectoryOf(path));
    switch (err) {
        case ENOSPC:
        case EDQUOT: return "no space for the journal on " + where;
        case EROFS: return where + " is mounted read-only";
        case EACCES:
        case EPERM: return "this user may not write " + DirectoryOf(path);
        default: return std::strerror(err);
    }
}

void VolumeJournal::Refuse(VolumeCondition condition, std::string detail, int err) {
    // The first reason stays: it is the one to act on.
    if (condition_ != VolumeCondition::Writable) return;
    condition_ = condition;
    detail_ = std::move(detail);
    error_ = err;
}

bool VolumeJournal::MendBeforeMount(BlockDevice& device) {
    std::uint8_t boot[512];
    if (!open_ || device.Read(boot, sizeof boot, 0) != static_cast<std::int64_t>(sizeof boot)) return false;
    std::uint64_t serial = 0;
    for (int i = 0; i < 8; ++i) serial |= std::uint64_t{boot[0x48 + i]} << (8 * i);  // the boot sector's serial number
    const std::string key = device.Key();
    if (key.empty()) return false;
    std::unique_ptr<JournalFile> file = open_(JournalName(serial, key));
    std::vector<std::uint8_t> bytes;
    if (!file->ReadAll(bytes)) return false;
    const DecodedEntry decoded = DecodeEntry(bytes);
    // The journal's name binds it to this device, as at recovery; record 0 is written only where
    // both its copies hold what the entry says they held or were to hold.
    if (decoded.state != EntryState::Whole || decoded.entry.volume.serial != serial) return false;
    return MendMirror(device, decoded.entry);
}

bool VolumeJournal::Open(NtfsMount& mount, bool apply) {
    if (!open_) return false;
    const std::string key = mount.Device().Key();
    file_ = open_(JournalName(mount.Serial(), key));
    // An earlier version named the journal by the serial number alone: what it holds may be this
    // volume's or that of any copy of it, so it is neither finished nor undone here.
    if (!key.empty()) {
        auto first = open_(FirstFormatJournalName(mount.Serial()));
        if (HoldsEntry(*first)) {
            firstFormat_ = std::move(first);
            Refuse(VolumeCondition::JournalKept,
                   "the journal " + firstFormat_->Name() + " of an earlier version does not say which volume it is for");
        }
    }
    const bool writable = mount.Writable();
    const RecoveryResult result = Recover(mount, *file_, apply && writable);
    bool wrote = false;
    switch (result.outcome) {
        case Recovery::Nothing: break;
        case Recovery::Completed:
        case Recovery::Undone:
            if (!writable) {
                note_ = JournalNote::Waits;
                Refuse(VolumeCondition::JournalKept, "a commit of an interrupted run waits in " + file_->Name() +
                                                         " until the volume can be written");
            } else if (apply) {
                note_ = result.outcome == Recovery::Completed ? JournalNote::Finished : JournalNote::Undone;
                wrote = true;
            } else {
                note_ = result.outcome == Recovery::Completed ? JournalNote::WouldFinish : JournalNote::WouldUndo;
            }
            break;
        case Recovery::Waits:
            note_ = JournalNote::Waits;
            Refuse(VolumeCondition::JournalKept,
                   "a commit of an interrupted run waits in " + file_->Name() + " until the volume can be written");
            break;
        case Recovery::Changed:
            Refuse(VolumeCondition::JournalKept, "the commit of an interrupted run in " + file_->Name() +
                                                     " is left as it is: another system wrote to the volume since (" +
                                                     result.found + ")");
            break;
        case Recovery::Foreign:
            Refuse(VolumeCondition::JournalKept,
                   "the commit in " + file_->Name() + " is left as it is: " + result.found);
            break;
        case Recovery::Damaged:
            Refuse(VolumeCondition::JournalKept,
                   "the last entry of " + file_->Name() + " is damaged: its commit is neither finished nor undone");
            break;
        case Recovery::Failed:
            Refuse(VolumeCondition::JournalKept,
                   "the commit of an interrupted run in " + file_->Name() + " could not be finished: " + result.found);
            break;
    }
    if (!file_->Writable()) {
        const int err = errno;
        Refuse(VolumeCondition::NoJournal, JournalTrouble(file_->Name(), err), err);
    }
    return wrote;
}

void VolumeJournal::WriteFailed(int err) {
    condition_ = VolumeCondition::Writable;  // this reason replaces any other: the run met it
    Refuse(VolumeCondition::NoJournal, JournalTrouble(file_ ? file_->Name() : std::string(), err), err);
}

void VolumeJournal::Describe(VolumeFacts& facts) const {
    facts.journal = note_;
    if (file_) facts.journalPath = file_->Name();
    if (facts.condition != VolumeCondition::Writable) {
        // The volume's own state says why nothing is moved; a commit waiting is said beside it.
        if (note_ == JournalNote::Waits && facts.detail.empty()) facts.detail = detail_;
        return;
    }
    if (condition_ == VolumeCondition::Writable) {
        if (note_ == JournalNote::WouldFinish || note_ == JournalNote::WouldUndo) facts.condition = VolumeCondition::CommitWaiting;
        return;
    }
    facts.condition = condition_;
    facts.detail = detail_;
    facts.error = error_;
    if (firstFormat_) {
        facts.journalPath = firstFormat_->Name();
        facts.journalRename = file_ ? file_->Name() : std::string();
    }
}

std::string VolumeJournal::Forget() {
    JournalFile* held = firstFormat_ ? firstFormat_.get() : file_.get();
    if (held == nullptr || !HoldsEntry(*held)) {
        errno = ENOENT;
        return {};
    }
    return SetAside(held->Name());
}

}  // namespace dos
