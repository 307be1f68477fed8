// SPDX-License-Identifier: GPL-2.0-or-later
// An NTFS volume mounted through libntfs-3g on a BlockDevice of ours. libntfs-3g reads and writes
// through device operations that forward to the BlockDevice, so every write and barrier of the
// volume passes one place. Mounting itself writes nothing: the checks that decide whether the
// volume may be written are made here, read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/devices/BlockDevice.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"

struct _ntfs_volume;

namespace dos {

// Why a volume is opened read-only.
enum class ReadOnlyCause {
    None,
    WriteProtected,  // the image or device refuses writes
    Hibernated,      // Windows hibernated on it (hiberfil.sys)
    HiberfileUnreadable,  // hiberfil.sys cannot be read, so whether Windows hibernated is not known
    UncleanJournal,  // $LogFile holds changes not yet applied, or Windows keeps the volume's
                     // metadata cached for a fast start-up
    Dirty,           // marked for a check by chkdsk
};

class NtfsMount {
public:
    // Called on a mount that may write to the device (where the device can be written), before the
    // volume is judged: what it writes (the journal's last commit finished) is seen by the
    // judgement. Returns whether it wrote.
    using BeforeJudging = std::function<bool(NtfsMount&)>;

    // Mounts the volume on device (named name in libntfs-3g's messages); nullptr with errno set
    // when it is not a volume libntfs-3g can read. The volume is read-only for moves when it
    // cannot be trusted with writes (Cause), judged after beforeJudging, if given, has run.
    // trim: whether clusters freed are given back where the volume lies (see Trim).
    // beforeMount: called on the device where the volume does not mount (and it may be written),
    // returns whether it wrote; the mount is then tried once more.
    using BeforeMount = std::function<bool(BlockDevice&)>;
    static std::unique_ptr<NtfsMount> Open(std::unique_ptr<BlockDevice> device, const std::string& name, bool trim,
                                           const BeforeJudging& beforeJudging = {},
                                           const BeforeMount& beforeMount = {});
    ~NtfsMount();
    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;

    _ntfs_volume* Volume() const { return vol_; }
    BlockDevice& Device() const { return *device_; }
    // Whether moves are refused: the volume cannot be trusted with them.
    bool ReadOnly() const { return cause_ != ReadOnlyCause::None; }
    ReadOnlyCause Cause() const { return cause_; }
    // Whether the device may be written now (the journal's last commit finished, even on a volume
    // read-only for moves); false once given up.
    bool Writable() const;
    // The volume's serial number, from its boot sector.
    std::uint64_t Serial() const { return serial_; }
    // Which volume this is, as a journal entry records it.
    VolumeShape Shape() const;

    // Puts every write so far on stable storage. A failed barrier gives the device up.
    bool Barrier();
    // Copies count clusters from one place of the volume to another, raw; false on an error, or
    // once the device is given up.
    bool CopyClusters(std::int64_t from, std::int64_t to, std::int64_t count);
    // Copies the runs of clusters, one after another, to the clusters from to on; false as for
    // CopyClusters.
    bool CopyClustersGathered(const std::vector<ClusterRun>& from, std::int64_t to);
    // Tells the device that the clusters of runs hold nothing anyone needs (see BlockDevice::Trim),
    // where trims are wanted: only clusters nothing refers to, on disk as well.
    void Trim(const std::vector<ClusterRun>& runs);
    bool Trims() const { return trim_; }
    // From now on nothing more reaches the device, not even at unmount: after a failed barrier
    // nobody knows which writes are on disk, so none may follow them.
    void GiveUp();
    bool GivenUp() const;

    struct Channel;

private:
    NtfsMount() = default;

    std::unique_ptr<BlockDevice> device_;
    std::unique_ptr<Channel> channel_;
    _ntfs_volume* vol_ = nullptr;
    bool readWrite_ = false;  // mounted so that the device can be written
    ReadOnlyCause cause_ = ReadOnlyCause::None;
    std::uint64_t serial_ = 0;
    bool trim_ = false;
};

}  // namespace dos
