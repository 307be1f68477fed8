// SPDX-License-Identifier: GPL-2.0-or-later
// The write-ahead journal of a volume's commits, kept on the host (one file per volume, named by
// its serial number). Before a commit writes anything to the volume, the journal holds, durably,
// all that is needed to finish the commit or undo it: the old and the new bytes of each MFT
// record it writes (as they lie on disk, update sequence applied) and where they lie, the
// clusters it claims and those it frees. Once the commit's last barrier has returned the entry
// is retired (the file emptied). The next run that opens the volume completes or undoes an entry
// it finds (see NtfsRecovery.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"

namespace dos {

// Where the journal's bytes live. Each call is durable when it returns true.
class JournalFile {
public:
    virtual ~JournalFile() = default;
    // The whole content; empty when the file is empty or absent. False when it cannot be read.
    virtual bool ReadAll(std::vector<std::uint8_t>& bytes) = 0;
    // Makes bytes the whole content, on stable storage.
    virtual bool Replace(const std::vector<std::uint8_t>& bytes) = 0;
    // Empties the file, on stable storage.
    virtual bool Clear() = 0;
    // Where it is, for messages.
    virtual std::string Name() const = 0;
};

// The journal file of the volume with this serial number in directory, created when missing and
// create is set (with the directories synced so that its name survives a power loss). nullptr with
// errno set when it cannot be opened for writing (ENOENT: it does not exist, and create is not set).
std::unique_ptr<JournalFile> OpenHostJournal(const std::string& directory, std::uint64_t serial, bool create);

// Opens the journal of the volume with this serial number, as OpenHostJournal does.
using JournalOpener = std::function<std::unique_ptr<JournalFile>(std::uint64_t serial, bool create)>;

// One MFT record a commit writes: its number, the pieces of the device it lies on (offset,
// length; a record may straddle two runs of $MFT), and its bytes before and after.
struct JournaledRecord {
    std::uint64_t number = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    std::vector<std::uint8_t> before, after;
};

struct JournalEntry {
    std::uint64_t serial = 0;
    std::vector<JournaledRecord> records;
    std::vector<ClusterRun> claimed, freed;
};

std::vector<std::uint8_t> EncodeEntry(const JournalEntry& entry);
// The entry the bytes hold; nullopt when they hold none whole (empty, cut short by a power loss
// while it was written, or not a journal): such an entry was never followed by a volume write.
std::optional<JournalEntry> DecodeEntry(const std::vector<std::uint8_t>& bytes);

}  // namespace dos
