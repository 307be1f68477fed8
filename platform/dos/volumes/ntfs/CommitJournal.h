// SPDX-License-Identifier: GPL-2.0-or-later
// The write-ahead journal of a volume's commits, kept on the host: one file per volume, named by
// the volume's serial number and by the bytes it lies on (see DeviceNames.h), so that two copies
// of one volume (a backup, a cloned disk) each keep their own. Before a commit writes anything
// to the volume, the journal holds, durably, all that is needed to finish the commit or undo it,
// and to prove first that nothing else wrote to the volume since: which volume it is for (its
// serial number, size, cluster and record sizes, where $MFT and its mirror lie), the old and new
// bytes of each MFT record it writes (as they lie on disk, update sequence applied) and where they
// lie, the bytes of the moved files' base records it leaves as they are, the data moved in each
// record's range, the clusters it claims and those it frees. Once the commit's last barrier has
// returned, the entry is retired (the file emptied). The next run that opens the volume completes
// or undoes an entry it finds (see NtfsRecovery.h).
//
// The entry is written in 512-byte sectors, each carrying the entry's generation and a CRC: a
// power loss while the entry was written leaves sectors unwritten (empty, or of another entry),
// which tells a write cut short (no volume write followed it: nothing to do) from an entry damaged
// afterwards (kept, and said).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"

namespace dos {

// Where the journal's bytes live. Each call is durable when it returns true; false with errno set.
class JournalFile {
public:
    virtual ~JournalFile() = default;
    // The whole content; empty when the file is empty or absent. False when it cannot be read.
    virtual bool ReadAll(std::vector<std::uint8_t>& bytes) = 0;
    // Makes bytes the whole content, on stable storage (the file, and its directory, made first
    // where missing).
    virtual bool Replace(const std::vector<std::uint8_t>& bytes) = 0;
    // Empties the file, on stable storage.
    virtual bool Clear() = 0;
    // Where it is, for messages.
    virtual std::string Name() const = 0;
    // Whether it can be written: false with errno set (EACCES, EROFS...) when the file, or where it
    // would be made, refuses writes.
    virtual bool Writable() = 0;
};

// The journal file name in directory. Nothing is made until the first Replace: the file then, and
// the directory where missing, each synced so that its name survives a power loss.
std::unique_ptr<JournalFile> OpenHostJournal(const std::string& directory, const std::string& name);

// Opens the journal called name (OpenHostJournal in the prefix's journal directory).
using JournalOpener = std::function<std::unique_ptr<JournalFile>(const std::string& name)>;

// The journal's file name for a volume: its serial number and the key of the bytes it lies on.
std::string JournalName(std::uint64_t serial, const std::string& deviceKey);
// The name an earlier version gave the journal of every volume with this serial number.
std::string FirstFormatJournalName(std::uint64_t serial);

// Which volume an entry is for, beyond the name of its file.
struct VolumeShape {
    std::uint64_t serial = 0;
    std::int64_t clusters = 0;  // 0 in an entry of the first format, which held the serial only
    std::uint32_t clusterBytes = 0;
    std::uint32_t recordBytes = 0;
    std::int64_t mftLcn = 0;
    std::int64_t mftMirrorLcn = 0;
    bool operator==(const VolumeShape&) const = default;
};

// One MFT record: its number, the pieces of the device it lies on (offset, length; a record may
// straddle two runs of $MFT), a hash of each 512-byte sector of its bytes before the commit (all
// that is needed to know them again: a record is never written back to them), and, for a record
// the commit writes, its bytes after.
// phase: records are written a phase at a time, in order, with a barrier between two phases (a
// file's mapping that grows into new extent records: the new records first, then $MFT's record 0
// where $MFT grew to hold them, then the base record whose attribute list names them, then the
// records whose ranges they take). mirror: the copy of the record in $MFTMirr, not in $MFT.
struct JournaledRecord {
    std::uint64_t number = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    std::vector<std::uint64_t> before;
    std::vector<std::uint8_t> after;
    std::uint8_t phase = kLastPhase;
    bool mirror = false;
    static constexpr std::uint8_t kLastPhase = 4;
};

// The sector the journal compares records by, and the hashes of bytes' sectors as it keeps them.
constexpr std::size_t kJournalSector = 512;
std::vector<std::uint64_t> SectorHashes(const std::uint8_t* bytes, std::size_t size);

// Clusters of a file moved in the range of a record the commit writes: length clusters from LCN
// from to LCN to.
struct JournaledMove {
    std::uint64_t record = 0;
    std::int64_t from = 0, to = 0, length = 0;
    bool operator==(const JournaledMove&) const = default;
};

// Clusters the commit writes new content to before its first barrier (an attribute list that
// grew, copied out to clusters of its own): a hash of each 512-byte sector of it.
struct JournaledBlock {
    std::int64_t lcn = 0, clusters = 0;
    std::vector<std::uint64_t> hashes;
    bool operator==(const JournaledBlock&) const = default;
};

struct JournalEntry {
    VolumeShape volume;
    std::string device;                       // the key of the bytes it was written for
    std::vector<JournaledRecord> records;     // the records the commit writes
    std::vector<JournaledRecord> witnesses;   // the moved files' base records it leaves as they are
    std::vector<JournaledMove> moves;
    std::vector<ClusterRun> claimed, freed;
    // Where mappings grow: the MFT records the commit takes (their bits in $MFT's bitmap set with
    // the claims), and the blocks it writes.
    std::vector<std::uint64_t> takenRecords;
    std::vector<JournaledBlock> blocks;
};

enum class EntryState {
    Empty,     // no entry
    CutShort,  // a write cut short by a power loss or a kill: no volume write followed it
    Damaged,   // written whole once, changed since (or not an entry at all): to be kept and said
    Whole,
};

struct DecodedEntry {
    EntryState state = EntryState::Empty;
    JournalEntry entry;        // for Whole
    bool firstFormat = false;  // written by an earlier version (its shape holds the serial only)
};

// generation: a number that tells this entry's sectors from those of any other.
std::vector<std::uint8_t> EncodeEntry(const JournalEntry& entry, std::uint32_t generation);
DecodedEntry DecodeEntry(const std::vector<std::uint8_t>& bytes);

}  // namespace dos
