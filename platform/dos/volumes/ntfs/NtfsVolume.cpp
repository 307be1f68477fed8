// SPDX-License-Identifier: GPL-2.0-or-later
// A real NTFS volume through libntfs-3g. Mounted on the first use of its drive, held exclusively
// for the process, read-only when it cannot be trusted with writes.
//
// A move copies the data to free clusters and keeps the file's new mapping in memory until the
// commit (see NtfsMoves.h for its order of writes). The moves of many files share one commit,
// bounded so that an interruption leaves little undone and memory stays small. A move writes
// nothing else: no record is allocated or freed, no attribute list, directory index, time or other
// file changes, so at any instant of a crash every file reads its content and no cluster that a
// record refers to is marked free; at worst clusters stay marked in use that nothing refers to.
// The volume is not marked dirty while moving: every state it passes through is consistent.
#include "platform/dos/volumes/ntfs/NtfsVolume.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/dos/Dos.h"
#include "platform/dos/volumes/ntfs/DiskPartitions.h"
#include "platform/dos/volumes/ntfs/NtfsAccounting.h"
#include "platform/dos/volumes/ntfs/NtfsBitmap.h"
#include "platform/dos/volumes/ntfs/NtfsFile.h"
#include "platform/dos/volumes/ntfs/NtfsInodes.h"
#include "platform/dos/volumes/ntfs/NtfsJournal.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"
#include "platform/dos/volumes/ntfs/NtfsListing.h"
#include "platform/dos/volumes/ntfs/NtfsMapping.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"
#include "platform/dos/volumes/ntfs/NtfsMftRecords.h"
#include "platform/dos/volumes/ntfs/NtfsMoves.h"

namespace dos {

namespace {

using namespace plat;

class NtfsVolumeImpl : public Volume {
public:
    NtfsVolumeImpl(std::string name, DeviceOpener open, CommitGroup group, JournalOpener journal, bool trim,
                   std::shared_ptr<const VolumePlace> place = nullptr)
        : name_(std::move(name)), open_(std::move(open)), group_(group), journal_(std::move(journal)), trim_(trim),
          place_(std::move(place)) {}
    ~NtfsVolumeImpl() override { Release(); }
    NtfsVolumeImpl(const NtfsVolumeImpl&) = delete;
    NtfsVolumeImpl& operator=(const NtfsVolumeImpl&) = delete;

    UINT DriveType() override;
    std::unique_ptr<DirReader> OpenDirectory(const VolumePath& dir, DWORD& error) override;
    std::unique_ptr<VolFile> OpenFile(const VolumePath& path, DWORD access, DWORD share, DWORD& error) override;
    DWORD OpenDevice() override;
    NTSTATUS QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) override;
    NTSTATUS QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) override;
    NTSTATUS MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) override;
    VolumeFacts Facts() override;
    std::string ForgetJournal() override;
    bool Release() override;
    std::string WhyNotWritten() const override { return unwritten_; }

private:
    // recover: finish or undo a commit the journal holds (a look that writes nothing does not).
    DWORD Mount(bool recover = true);
    // The facts of a volume that could not be mounted.
    VolumeFacts RefusedFacts(DWORD error) const;
    ntfs_volume* vol() const { return mount_->Volume(); }
    bool Commit();
    // Commits once the pending moves reach a bound of the group (a move of file next, if given,
    // joins the group unless the group is full of other files).
    bool CommitIfDue(const InodeRef* next = nullptr);
    // The file's mapping as the volume will hold it once its pending moves are committed.
    NTSTATUS CurrentMapping(NtfsFile& file, DataMapping& mapping);

    std::string name_;
    DeviceOpener open_;
    CommitGroup group_;
    VolumeJournal journal_;
    bool trim_;
    std::shared_ptr<const VolumePlace> place_;  // where on its disk, once opened (nullptr: a device of the caller's)
    std::unique_ptr<NtfsMount> mount_;
    std::unique_ptr<VolumeBitmap> bitmap_;
    bool tried_ = false;
    DWORD mountError_ = 0;
    int openErrno_ = 0;     // why the device did not open
    std::string heldBy_;    // who holds it, when it is held elsewhere
    std::string cutShort_;  // how much of the volume the device holds, when not all of it
    UINT driveType_ = 0;
    InodeTable inodes_;
    enum class Trust { Unknown, Trusted, Damaged } trust_ = Trust::Unknown;
    PendingMoves pending_;
    std::string unwritten_;         // why the last moves could not be written
};

std::string Size(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The bytes the volume whose boot sector begins the device spans, where the device holds fewer:
// a copy cut short, which libntfs-3g would take for damage.
bool EndsBeforeItsVolume(BlockDevice& device, std::string& detail) {
    std::uint8_t boot[512];
    if (device.Read(boot, sizeof boot, 0) != static_cast<std::int64_t>(sizeof boot) || !IsNtfsBootSector(boot, sizeof boot)) {
        return false;
    }
    const auto* sector = reinterpret_cast<const NTFS_BOOT_SECTOR*>(boot);
    const auto volume = sle64_to_cpu(sector->number_of_sectors) * le16_to_cpu(sector->bpb.bytes_per_sector);
    if (volume <= device.Size()) return false;
    detail = "it holds " + Size(device.Size()) + " of the " + Size(volume) + " its volume spans";
    return true;
}

DWORD NtfsVolumeImpl::Mount(bool recover) {
    if (mount_ != nullptr) return 0;
    if (tried_) return mountError_;
    tried_ = true;
    std::unique_ptr<BlockDevice> device = open_(heldBy_);
    if (device == nullptr) {
        openErrno_ = errno;
        // No NTFS volume where the link leads, as Windows says of a volume it cannot read.
        const bool notThere = place_ != nullptr && place_->placement != Placement::Unknown &&
                              place_->placement != Placement::Found && place_->placement != Placement::Unreadable;
        return mountError_ = notThere ? ERROR_UNRECOGNIZED_VOLUME : ErrorFromErrno(openErrno_);
    }
    if (EndsBeforeItsVolume(*device, cutShort_)) return mountError_ = ERROR_UNRECOGNIZED_VOLUME;
    // The journal comes first, before anything judges the volume: a record it mends may be one the
    // judgement reads (hiberfil.sys's).
    mount_ = NtfsMount::Open(
        std::move(device), name_, trim_, [this, recover](NtfsMount& mount) { return journal_.Open(mount, recover); },
        [this, recover](BlockDevice& bytes) { return recover && journal_.MendBeforeMount(bytes); });
    if (mount_ == nullptr) {
        const int err = errno;
        return mountError_ = err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_UNRECOGNIZED_VOLUME;
    }
    inodes_.SetVolume(vol());
    bitmap_ = std::make_unique<VolumeBitmap>(vol());
    return 0;
}

// The device is what moves go through: a writable volume whose records and bitmap disagree is
// refused here, so nothing on it is ever moved, while its files can still be found.
DWORD NtfsVolumeImpl::OpenDevice() {
    if (DWORD error = Mount(); error != 0) return error;
    if (mount_->GivenUp()) return ERROR_IO_DEVICE;
    if (mount_->ReadOnly()) return 0;
    if (trust_ == Trust::Unknown) {
        // The walk reads every record: a signal stops it, and the layer then ends the run.
        const Accounting accounting = ClustersAccountedFor(vol(), *bitmap_, [this] { return StopRequested(); });
        if (accounting == Accounting::Stopped) return ERROR_OPERATION_ABORTED;
        trust_ = accounting == Accounting::Agrees ? Trust::Trusted : Trust::Damaged;
    }
    return trust_ == Trust::Trusted ? 0 : ERROR_DISK_CORRUPT;
}

bool NtfsVolumeImpl::Release() {
    if (mount_ == nullptr) return true;
    const bool committed = Commit();
    // Moves still waiting belong to a file whose moves stopped halfway, where a record could not
    // yet take its new pairs: that file stays as the disk holds it.
    pending_.DropWaiting(*mount_);
    pending_.TrimFreed(*mount_, *bitmap_);
    inodes_.CloseAll();
    inodes_.SetVolume(nullptr);
    bitmap_.reset();
    mount_.reset();
    // A commit that failed earlier in the run counts too: its moves were reported made.
    return committed && unwritten_.empty();
}

std::string NtfsVolumeImpl::ForgetJournal() {
    if (DWORD error = Mount(false); error != 0) {
        errno = openErrno_ != 0 ? openErrno_ : EIO;
        return {};
    }
    return journal_.Forget();
}

VolumeFacts NtfsVolumeImpl::RefusedFacts(DWORD error) const {
    VolumeFacts facts;
    if (place_ != nullptr) facts.partition = place_->partition;
    if (place_ != nullptr && openErrno_ != 0) {
        switch (place_->placement) {
            case Placement::Unknown:
            case Placement::Found: break;
            case Placement::NotNtfs: facts.condition = VolumeCondition::NotNtfs; return facts;
            case Placement::Ambiguous: facts.condition = VolumeCondition::Ambiguous; return facts;
            case Placement::NoSuchPartition: facts.condition = VolumeCondition::NoSuchPartition; return facts;
            case Placement::PastDiskEnd: facts.condition = VolumeCondition::PastDiskEnd; return facts;
            case Placement::Unreadable: break;
        }
    }
    facts.detail = heldBy_;
    if (!cutShort_.empty()) {
        facts.condition = VolumeCondition::CutShort;
        facts.detail = cutShort_;
    } else if (openErrno_ == EAGAIN) {
        facts.condition = VolumeCondition::InUse;
    } else if (openErrno_ == EBUSY) {
        facts.condition = VolumeCondition::MountedElsewhere;
    } else if (openErrno_ != 0) {
        facts.condition = VolumeCondition::CannotOpen;
        facts.error = openErrno_;
    } else if (error == ERROR_NOT_ENOUGH_MEMORY) {
        facts.condition = VolumeCondition::CannotOpen;
        facts.error = ENOMEM;
    } else {
        facts.condition = VolumeCondition::Damaged;
    }
    return facts;
}

VolumeFacts NtfsVolumeImpl::Facts() {
    Mount(false);  // a look: a commit in the journal is reported, not finished
    const DWORD error = OpenDevice();
    if (mount_ == nullptr) return RefusedFacts(error);
    VolumeFacts facts;
    if (place_ != nullptr) facts.partition = place_->partition;
    facts.bytes = vol()->nr_clusters << vol()->cluster_size_bits;
    facts.clusterBytes = vol()->cluster_size;
    if (mount_->GivenUp()) {
        facts.condition = VolumeCondition::WriteFailed;
        facts.detail = unwritten_;
    } else if (error != 0) {
        facts.condition = VolumeCondition::Damaged;
    } else {
        switch (mount_->Cause()) {
            case ReadOnlyCause::None: facts.condition = VolumeCondition::Writable; break;
            case ReadOnlyCause::WriteProtected: facts.condition = VolumeCondition::WriteProtected; break;
            case ReadOnlyCause::Hibernated: facts.condition = VolumeCondition::Hibernated; break;
            case ReadOnlyCause::HiberfileUnreadable: facts.condition = VolumeCondition::HiberfileUnreadable; break;
            case ReadOnlyCause::UncleanJournal: facts.condition = VolumeCondition::UncleanJournal; break;
            case ReadOnlyCause::Dirty: facts.condition = VolumeCondition::Dirty; break;
        }
    }
    journal_.Describe(facts);
    return facts;
}

UINT NtfsVolumeImpl::DriveType() {
    if (driveType_ != 0) return driveType_;
    struct stat st;
    if (::stat(name_.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
    driveType_ = DRIVE_FIXED;
    if (S_ISBLK(st.st_mode)) {
        char path[128];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/removable", major(st.st_rdev), minor(st.st_rdev));
        std::ifstream in(path);
        int removable = 0;
        if (in >> removable && removable == 1) driveType_ = DRIVE_REMOVABLE;
    }
    return driveType_;
}

std::unique_ptr<DirReader> NtfsVolumeImpl::OpenDirectory(const VolumePath& dir, DWORD& error) {
    if ((error = Mount()) != 0) return nullptr;
    const u64 record = LookupPath(vol(), inodes_, dir, error);
    if (error != 0) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    // The table's address tells this volume's directories from any other's during a walk.
    const auto tag = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&inodes_));
    return NtfsDirReader::Read(inodes_, inodes_.Open(record), IsInMetadataTree(dir), tag, error);
}

std::unique_ptr<VolFile> NtfsVolumeImpl::OpenFile(const VolumePath& path, DWORD, DWORD, DWORD& error) {
    if ((error = Mount()) != 0) return nullptr;
    const u64 record = LookupPath(vol(), inodes_, path, error);
    if (error != 0) return nullptr;
    InodeRef ni = inodes_.Open(record);
    if (!ni) {
        error = ERROR_FILE_CORRUPT;
        return nullptr;
    }
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    error = 0;
    return std::make_unique<NtfsFile>(std::move(ni), record < FILE_first_user || IsInMetadataTree(path));
}

NTSTATUS NtfsVolumeImpl::CurrentMapping(NtfsFile& file, DataMapping& mapping) {
    if (const PendingMoves::File* pending = pending_.Find(file.inode.Record())) {
        mapping = pending->mapping;
        return STATUS_SUCCESS;
    }
    return ReadDataMapping(file.inode.get(), mapping);
}

NTSTATUS NtfsVolumeImpl::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    auto& f = static_cast<NtfsFile&>(file);
    if (!f.inode) return STATUS_INVALID_HANDLE;
    DataMapping mapping;
    runs.clear();
    if (NTSTATUS status = CurrentMapping(f, mapping); status != STATUS_SUCCESS) return status;
    std::int64_t vcn = 0;
    runs.reserve(mapping.runs.size());
    for (const ClusterRun& run : mapping.runs) {
        vcn += run.length;
        runs.push_back({vcn, run.lcn});
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtfsVolumeImpl::QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) {
    if (mount_ == nullptr) return STATUS_INVALID_HANDLE;
    if (!CommitIfDue()) return STATUS_IO_DEVICE_ERROR;
    chunk.startingLcn = startLcn;
    chunk.totalClusters = vol()->nr_clusters;
    if (startLcn >= vol()->nr_clusters) return STATUS_SUCCESS;
    const std::int64_t bits = std::min(maxClusters, vol()->nr_clusters - startLcn);
    const auto bytes = static_cast<std::size_t>(
        std::min<std::int64_t>((bits + 7) / 8, static_cast<std::int64_t>(chunk.capacity)));
    if (!bitmap_->Read(startLcn / 8, static_cast<std::int64_t>(bytes), chunk.bits)) return STATUS_IO_DEVICE_ERROR;
    chunk.filled = bytes;
    // Bits past the volume's end read as in use.
    const std::int64_t end = startLcn + bits;
    if (end == vol()->nr_clusters && (end % 8) != 0 && chunk.filled == bytes) {
        chunk.bits[bytes - 1] |= static_cast<std::uint8_t>(0xFF << (end % 8));
    }
    // The bitmap with the moves made: their targets in use. Where free space is scarce (less than
    // one group of moves could fill) the clusters moves left show free too, so that a run uses
    // what its moves gave back (a move onto them commits first); elsewhere they stay in use until
    // the commit, so that moves keep sharing commits.
    const bool scarce = bitmap_->FreeClusters() - pending_.ClaimedClusters() < (group_.bytes >> vol()->cluster_size_bits);
    pending_.ShowMoves(startLcn, static_cast<std::int64_t>(chunk.filled) * 8, chunk.bits, scarce);
    return STATUS_SUCCESS;
}

bool NtfsVolumeImpl::CommitIfDue(const InodeRef* next) {
    const std::int64_t bytes = pending_.FreshClusters() << vol()->cluster_size_bits;
    const bool joins = next != nullptr && pending_.HoldsFresh(next->Record());
    const bool full = pending_.FreshFiles() >= group_.files && !joins;
    if (bytes < group_.bytes && !full && pending_.Age() < group_.seconds) return true;
    return Commit();
}

bool NtfsVolumeImpl::Commit() {
    if (mount_ == nullptr || pending_.Empty()) return true;
    switch (pending_.Commit(*mount_, *bitmap_, journal_.File())) {
        case PendingMoves::Committed::Done: return true;
        case PendingMoves::Committed::JournalFailed:
            journal_.WriteFailed(errno);
            unwritten_ = journal_.Trouble() + "; their files stay where they were";
            return false;
        case PendingMoves::Committed::DeviceFailed:
            unwritten_ = journal_.File() != nullptr
                             ? "a write or a barrier failed; the next run on the drive finishes or undoes them from " +
                                   journal_.File()->Name()
                             : "a write or a barrier failed";
            return false;
    }
    return false;
}

NTSTATUS NtfsVolumeImpl::MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
    auto& f = static_cast<NtfsFile&>(file);
    if (mount_ == nullptr || !f.inode) return STATUS_INVALID_HANDLE;
    if (mount_->ReadOnly() || journal_.RefusesMoves()) return STATUS_MEDIA_WRITE_PROTECTED;
    if (mount_->GivenUp()) return STATUS_IO_DEVICE_ERROR;
    if (trust_ != Trust::Trusted) return STATUS_DISK_CORRUPT_ERROR;  // never written unchecked
    if (f.metadata) return STATUS_ACCESS_DENIED;  // they stay where the file system put them
    if (count == 0) return STATUS_SUCCESS;

    DataMapping mapping;
    NTSTATUS status = CurrentMapping(f, mapping);
    if (status == STATUS_END_OF_FILE) return STATUS_INVALID_PARAMETER;
    if (status != STATUS_SUCCESS) return status;
    std::int64_t last = 0;
    for (const ClusterRun& run : mapping.runs) last += run.length;
    const std::int64_t end = vcn + count;
    if (end > last) return STATUS_INVALID_PARAMETER;
    // A range may start or end inside a compression unit: a unit's clusters are read in VCN order
    // wherever they lie, so only their order matters, and the remap keeps it (and every hole).

    std::vector<MovedPiece> moved;
    mapping.runs = RemapRuns(mapping.runs, vcn, end, lcn, moved);
    std::int64_t allocated = 0;
    for (const MovedPiece& piece : moved) allocated += piece.length;
    if (allocated == 0) return STATUS_SUCCESS;

    // Clusters an earlier move left are used again only once the mapping that left them is on
    // disk, and clusters are moved off only once their claim is.
    const bool reusesMovedOff = pending_.MeetsMovedOff(lcn, allocated);
    const bool leavesClaim = std::any_of(moved.begin(), moved.end(), [&](const MovedPiece& piece) {
        return pending_.MeetsClaims(piece.from, piece.length);
    });
    if ((reusesMovedOff || leavesClaim) ? !Commit() : !CommitIfDue(&f.inode)) return STATUS_IO_DEVICE_ERROR;
    if (!bitmap_->AllMarked(lcn, allocated, false) || pending_.MeetsClaims(lcn, allocated)) {
        return STATUS_ALREADY_COMMITTED;
    }
    // The clusters freed at the commit must be the file's own, marked in use.
    for (const MovedPiece& piece : moved) {
        if (!bitmap_->AllMarked(piece.from, piece.length, true)) return STATUS_DISK_CORRUPT_ERROR;
    }
    // The records that hold the old mapping hold the new one, each for its own range. A record
    // need not take its new pairs after every move, only at a commit (see NtfsMoves.h). A record
    // that cannot take its range even as the moves are heading for it grows the mapping into new
    // extent records at the commit (see NtfsGrowth.h), where NTFS can hold them: an MFT record to
    // take, and an attribute list in the base record or one to be made there.
    std::vector<MappingRecord> records;
    const PendingMoves::File* pending = pending_.Find(f.inode.Record());
    if (pending != nullptr) {
        records = pending->records;
    } else if (!FindMappingRecords(f.inode.get(), mapping.runs, records)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    bool grows = false;
    MappingUpdate trial(vol());
    for (const MappingRecord& record : records) {
        if (record.firstVcn >= end || vcn > record.lastVcn) continue;
        // Room for the record's runs however their LCNs lie (a move only joins runs): it takes them.
        if (PairsRoom(record) >= MostPairBytes(mapping.runs, record)) continue;
        if (trial.Stage(record, HeadingFor(mapping.runs, record, vcn, lcn))) continue;
        if (pending == nullptr || !pending->grows) {
            const bool listable = NInoAttrList(f.inode.get()) || record.holder == f.inode.get();
            if (!listable || !MftRecordSource(vol()).Available()) return STATUS_FILE_SYSTEM_LIMITATION;
        }
        grows = true;
    }

    // The copies go to clusters that nothing refers to and that stay free on disk until the
    // commit claims them, before the mapping that points there is written.
    if (!pending_.Copy(*mount_, moved)) {
        unwritten_ = "a copy could not be written";
        return STATUS_IO_DEVICE_ERROR;
    }
    vol()->free_clusters -= allocated;
    pending_.Add(f.inode, std::move(mapping), std::move(records), moved, grows);
    return STATUS_SUCCESS;
}

}  // namespace

std::shared_ptr<Volume> MakeNtfsVolume(const std::string& devicePath, int partition, JournalOpener journal,
                                       const std::string& owner) {
    auto place = std::make_shared<VolumePlace>();
    DeviceOpener open = [devicePath, partition, place, owner](std::string& heldBy) {
        return OpenBlockDevice(
            devicePath,
            [&](int fd, std::int64_t size, std::int64_t& offset, std::int64_t& length) {
                *place = LocateNtfsVolume(fd, size, partition);
                if (place->placement != Placement::Found) {
                    errno = place->placement == Placement::Unreadable ? EIO : ENXIO;
                    return false;
                }
                offset = place->offset;
                length = place->length;
                return true;
            },
            owner, &heldBy);
    };
    return std::make_shared<NtfsVolumeImpl>(devicePath, std::move(open), CommitGroup{}, std::move(journal), TrimWanted(),
                                            std::move(place));
}

std::shared_ptr<Volume> MakeNtfsVolume(const std::string& name, DeviceOpener open, CommitGroup group,
                                       JournalOpener journal, bool trim) {
    return std::make_shared<NtfsVolumeImpl>(name, std::move(open), group, std::move(journal), trim);
}

bool TrimWanted() {
    const char* setting = std::getenv("OMBRIX_TRIM");
    return setting == nullptr || (std::strcmp(setting, "off") != 0 && std::strcmp(setting, "0") != 0);
}

}  // namespace dos
