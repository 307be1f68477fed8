// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/CommitJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos/UniqueFd.h"
#include "platform/dos/volumes/Checksums.h"

namespace dos {

namespace {

// Checked only after sector 0's CRC holds, as the first eight bytes of the payload that sector
// carries.
constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'X', 'J', 'N', '2'};
// Compared against the raw file bytes before any sector framing is looked at; a match sends the
// whole file to DecodeFirstFormat.
constexpr char kFirstMagic[8] = {'O', 'M', 'B', 'R', 'X', 'J', 'N', '1'};

// Each sector: its share of the entry, then the entry's generation and the CRC of the rest
// (seeded with the sector's number, so that a sector in the wrong place is not taken).
constexpr std::size_t kSector = 512;
// 504 bytes of entry per sector; the last 8 hold the generation at offset 504 and the CRC at
// offset 508. Example: a 1200-byte encoded entry takes ceil(1200 / 504) = 3 sectors, 1536 bytes in
// the file.
constexpr std::size_t kPayload = kSector - 8;

// Bounds a damaged length field must not make the decoder honour.
constexpr std::uint64_t kMaxItems = std::uint64_t{1} << 26;
// 65536 bytes; with kJournalSector of 512, this also caps a record's before-hashes at 128.
constexpr std::uint64_t kMaxRecordBytes = 1 << 16;

// Little-endian fields appended to a buffer that grows by doubling, without a call for each byte.
class Writer {
public:
    void Reserve(std::size_t size) { out.reserve(size); }
    void Bytes(const void* data, std::size_t size) {
        const std::size_t at = out.size();
        out.resize(at + size);
        std::memcpy(out.data() + at, data, size);
    }
    // Least significant byte first: 0x0102 is written as 02 01 followed by six zero bytes, the
    // order Reader::U64 reassembles.
    void U64(std::uint64_t value) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        Bytes(bytes, 8);
    }
    // An 8-byte length, then the raw characters with no terminator; Reader::Text refuses any
    // length above 4096.
    void Text(const std::string& text) {
        U64(text.size());
        Bytes(text.data(), text.size());
    }
    std::vector<std::uint8_t> out;
};

// A cursor over the first end bytes of a buffer. at_ never passes end_, so each check's unsigned
// difference end_ - at_ is the count of bytes left. A field too long for what remains returns
// false instead of reading past the end.
class Reader {
public:
    Reader(const std::uint8_t* bytes, std::size_t end) : bytes_(bytes), end_(end) {}
    bool U64(std::uint64_t& value) {
        if (end_ - at_ < 8) return false;
        value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += 8;
        return true;
    }
    // The same eight bytes taken as two's complement, undoing the writer's static_cast of signed
    // fields.
    bool I64(std::int64_t& value) {
        std::uint64_t u = 0;
        if (!U64(u)) return false;
        value = static_cast<std::int64_t>(u);
        return true;
    }
    bool U32(std::uint32_t& value) {
        std::uint64_t u = 0;
        // Every field is stored in 64 bits; a value above UINT32_MAX cannot have come from a
        // 32-bit field, so it counts as damage.
        if (!U64(u) || u > UINT32_MAX) return false;
        value = static_cast<std::uint32_t>(u);
        return true;
    }
    // Rejects a count above most before any caller resizes a vector by it, so a damaged count
    // cannot demand a huge allocation.
    bool Count(std::uint64_t& value, std::uint64_t most) { return U64(value) && value <= most; }
    bool Bytes(std::vector<std::uint8_t>& out, std::uint64_t size) {
        if (end_ - at_ < size) return false;
        out.assign(bytes_ + at_, bytes_ + at_ + size);
        at_ += size;
        return true;
    }
    bool Text(std::string& text) {
        std::uint64_t size = 0;
        if (!Count(size, 4096) || end_ - at_ < size) return false;
        text.assign(reinterpret_cast<const char*>(bytes_ + at_), size);
        at_ += size;
        return true;
    }
    // Fails without moving when fewer than size bytes remain.
    bool Skip(std::size_t size) {
        if (end_ - at_ < size) return false;
        at_ += size;
        return true;
    }
    // The parsers require this at their end, so trailing bytes after the last field make the entry
    // count as damaged.
    bool AtEnd() const { return at_ == end_; }

private:
    const std::uint8_t* bytes_;
    std::size_t end_;
    std::size_t at_ = 0;
};

// The count, then each run's LCN and length as two 64-bit fields.
void Runs(Writer& w, const std::vector<ClusterRun>& runs) {
    w.U64(runs.size());
    for (const ClusterRun& run : runs) {
        w.U64(static_cast<std::uint64_t>(run.lcn));
        w.U64(static_cast<std::uint64_t>(run.length));
    }
}

// The vector is sized from the count (at most 2^26) first; each pair must then be present, or the
// parse fails.
bool Runs(Reader& r, std::vector<ClusterRun>& runs) {
    std::uint64_t count = 0;
    if (!r.Count(count, kMaxItems)) return false;
    runs.resize(count);
    for (ClusterRun& run : runs) {
        if (!r.I64(run.lcn) || !r.I64(run.length)) return false;
    }
    return true;
}

// Per record: number, piece count and (offset, length) pairs, before-hash count and hashes, then,
// only with withAfter, the after bytes' length and bytes. Witnesses are written without after.
// Phase and mirror are not written here but in EncodeEntry's trailing section.
void Records(Writer& w, const std::vector<JournaledRecord>& records, bool withAfter) {
    w.U64(records.size());
    for (const JournaledRecord& record : records) {
        w.U64(record.number);
        w.U64(record.pieces.size());
        for (const auto& [offset, length] : record.pieces) {
            w.U64(static_cast<std::uint64_t>(offset));
            w.U64(static_cast<std::uint64_t>(length));
        }
        w.U64(record.before.size());
        for (std::uint64_t hash : record.before) w.U64(hash);
        if (withAfter) {
            w.U64(record.after.size());
            w.Bytes(record.after.data(), record.after.size());
        }
    }
}

// Elements created by resize keep their defaults, phase kLastPhase and mirror false, until
// ParsePayload reads a trailing section. Bounds: 64 pieces, 128 sector hashes, 65536 after bytes.
bool Records(Reader& r, std::vector<JournaledRecord>& records, bool withAfter) {
    std::uint64_t count = 0;
    if (!r.Count(count, kMaxItems)) return false;
    records.resize(count);
    for (JournaledRecord& record : records) {
        std::uint64_t pieces = 0, sectors = 0, size = 0;
        if (!r.U64(record.number) || !r.Count(pieces, 64)) return false;
        record.pieces.resize(pieces);
        for (auto& [offset, length] : record.pieces) {
            if (!r.I64(offset) || !r.I64(length)) return false;
        }
        if (!r.Count(sectors, kMaxRecordBytes / kJournalSector)) return false;
        record.before.resize(sectors);
        for (std::uint64_t& hash : record.before) {
            if (!r.U64(hash)) return false;
        }
        if (withAfter && (!r.Count(size, kMaxRecordBytes) || !r.Bytes(record.after, size))) return false;
    }
    return true;
}

// The records as the first format wrote them: the whole bytes before and after.
bool FirstFormatRecords(Reader& r, std::vector<JournaledRecord>& records) {
    std::uint64_t count = 0;
    if (!r.Count(count, kMaxItems)) return false;
    records.resize(count);
    // Reused across records; Reader::Bytes replaces its content each time.
    std::vector<std::uint8_t> before;
    for (JournaledRecord& record : records) {
        std::uint64_t size = 0, pieces = 0;
        if (!r.U64(record.number) || !r.Count(size, kMaxRecordBytes) || !r.Count(pieces, 64)) return false;
        record.pieces.resize(pieces);
        for (auto& [offset, length] : record.pieces) {
            if (!r.I64(offset) || !r.I64(length)) return false;
        }
        if (!r.Bytes(before, size) || !r.Bytes(record.after, size)) return false;
        record.before = SectorHashes(before.data(), before.size());
    }
    return true;
}

// Tells a sector that was never written (all zeros) from one whose CRC fails.
bool AllZero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// Little-endian, the order Store32 writes.
std::uint32_t Load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void Store32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// CRC32C over the first 508 bytes (payload and generation), seeded with the sector's index cut to
// 32 bits, so identical bytes at index 1 and at index 2 get different CRCs.
std::uint32_t SectorCrc(const std::uint8_t* sector, std::uint64_t number) {
    return Crc32c(static_cast<std::uint32_t>(number), sector, kSector - 4);
}

// The entry an earlier version wrote: no sectors, one checksum (FNV-1a) over the whole.
DecodedEntry DecodeFirstFormat(const std::vector<std::uint8_t>& bytes) {
    // Every early return below leaves the state CutShort.
    DecodedEntry decoded;
    decoded.state = EntryState::CutShort;  // that format cannot tell damage from a write cut short
    decoded.firstFormat = true;
    // At least the magic, the 8-byte total and the 8-byte sum: 24 bytes.
    if (bytes.size() < sizeof kFirstMagic + 16) return decoded;
    Reader header(bytes.data(), bytes.size());
    std::uint64_t total = 0, sum = 0;
    // The stored total must equal the file's size, so a file shorter or longer than was written
    // fails here.
    if (!header.Skip(sizeof kFirstMagic) || !header.U64(total) || total != bytes.size()) return decoded;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Runs over every byte but the last eight, which hold the sum itself.
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    Reader tail(bytes.data() + bytes.size() - 8, 8);
    if (!tail.U64(sum) || sum != hash) return decoded;
    // This reader stops before the sum, so AtEnd at the end of the body means the body was used
    // exactly.
    Reader r(bytes.data(), bytes.size() - 8);
    JournalEntry& entry = decoded.entry;
    // That body held the serial, the records, and the claimed and freed runs only; the other
    // VolumeShape fields stay 0.
    if (!r.Skip(sizeof kFirstMagic + 8) || !r.U64(entry.volume.serial) || !FirstFormatRecords(r, entry.records) ||
        !Runs(r, entry.claimed) || !Runs(r, entry.freed) || !r.AtEnd()) {
        return decoded;
    }
    decoded.state = EntryState::Whole;
    return decoded;
}

// Fields in the order EncodeEntry writes them. The magic and length are skipped, since DecodeEntry
// has already checked them and trimmed the payload to that length.
bool ParsePayload(const std::vector<std::uint8_t>& payload, JournalEntry& entry) {
    Reader r(payload.data(), payload.size());
    std::uint64_t moves = 0;
    if (!r.Skip(sizeof kMagic + 8) || !r.U64(entry.volume.serial) || !r.I64(entry.volume.clusters) ||
        !r.U32(entry.volume.clusterBytes) || !r.U32(entry.volume.recordBytes) || !r.I64(entry.volume.mftLcn) ||
        !r.I64(entry.volume.mftMirrorLcn) || !r.Text(entry.device) || !Records(r, entry.records, true) ||
        !Records(r, entry.witnesses, false) || !r.Count(moves, kMaxItems)) {
        return false;
    }
    entry.moves.resize(moves);
    for (JournaledMove& move : entry.moves) {
        if (!r.U64(move.record) || !r.I64(move.from) || !r.I64(move.to) || !r.I64(move.length)) return false;
    }
    if (!Runs(r, entry.claimed) || !Runs(r, entry.freed)) return false;
    // A payload ending after the freed runs has no trailing section; records keep phase kLastPhase
    // and mirror false, which is when EncodeEntry leaves it out.
    if (r.AtEnd()) return true;  // no mapping grew
    // Where mappings grow: each record's phase and copy, the records taken, the blocks written.
    for (JournaledRecord& record : entry.records) {
        std::uint64_t phase = 0, mirror = 0;
        if (!r.Count(phase, JournaledRecord::kLastPhase) || !r.Count(mirror, 1)) return false;
        record.phase = static_cast<std::uint8_t>(phase);
        record.mirror = mirror != 0;
    }
    std::uint64_t taken = 0, blocks = 0;
    if (!r.Count(taken, kMaxItems)) return false;
    entry.takenRecords.resize(taken);
    for (std::uint64_t& number : entry.takenRecords) {
        if (!r.U64(number)) return false;
    }
    if (!r.Count(blocks, kMaxItems)) return false;
    entry.blocks.resize(blocks);
    for (JournaledBlock& block : entry.blocks) {
        std::uint64_t hashes = 0;
        if (!r.I64(block.lcn) || !r.I64(block.clusters) || !r.Count(hashes, kMaxItems)) return false;
        block.hashes.resize(hashes);
        for (std::uint64_t& hash : block.hashes) {
            if (!r.U64(hash)) return false;
        }
    }
    return r.AtEnd();
}

// Calls io (pread or pwrite) until the file's first count bytes have moved. False when a call
// fails or moves nothing.
template <typename Io, typename Byte>
bool WholeFile(int fd, Byte* bytes, std::size_t count, Io io) {
    // Offsets start at 0, so the file position plays no part. EINTR is retried; a call moving no
    // bytes becomes EIO so it cannot loop forever.
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = io(fd, bytes + done, count - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// An fsync on the directory makes a name just made in it durable; false when the open or the fsync
// fails.
bool SyncDirectory(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.Get()) == 0;
}

// The parent of path: "a/b" gives "a", "/x" gives "/", and "b" gives ".".
std::string Above(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// fd_ is opened lazily by Replace or Clear and then kept for later calls; ReadAll opens a
// descriptor of its own each time.
class HostJournal : public JournalFile {
public:
    HostJournal(std::string directory, std::string path) : directory_(std::move(directory)), path_(std::move(path)) {}

    bool ReadAll(std::vector<std::uint8_t>& bytes) override {
        bytes.clear();
        // With O_NOFOLLOW, a symbolic link at the path makes the open fail instead of being
        // followed.
        UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // An absent file reads as success with bytes empty, which DecodeEntry takes as Empty.
        if (!fd) return errno == ENOENT;
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0) return false;
        bytes.resize(static_cast<std::size_t>(st.st_size));
        return WholeFile(fd.Get(), bytes.data(), bytes.size(), ::pread);
    }

    // Writes from offset 0, then truncates so that no tail of a longer earlier entry remains, then
    // syncs the data.
    bool Replace(const std::vector<std::uint8_t>& bytes) override {
        if (!fd_ && !Open()) return false;
        return WholeFile(fd_.Get(), bytes.data(), bytes.size(), ::pwrite) &&
               ::ftruncate(fd_.Get(), static_cast<off_t>(bytes.size())) == 0 && ::fdatasync(fd_.Get()) == 0;
    }

    // When nothing has been opened and the file does not exist, this succeeds without creating it.
    bool Clear() override {
        if (!fd_) {
            fd_.Reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
            if (!fd_) return errno == ENOENT;  // nothing to empty
        }
        return ::ftruncate(fd_.Get(), 0) == 0 && ::fdatasync(fd_.Get()) == 0;
    }

    std::string Name() const override { return path_; }

    // Already open, or an existing writable file: true. When the file is absent, the directory
    // must be writable and searchable; when that is absent too, its parent must be, since Open
    // would make it there. Other access errors return false with errno set.
    bool Writable() override {
        if (fd_ || ::access(path_.c_str(), W_OK) == 0) return true;
        if (errno != ENOENT) return false;
        if (::access(directory_.c_str(), W_OK | X_OK) == 0) return true;
        return errno == ENOENT && ::access(Above(directory_).c_str(), W_OK | X_OK) == 0;
    }

private:
    // The directory is made with mode 0700, and its parent is synced so that the new name
    // survives; an existing directory is accepted.
    bool Open() {
        if (::mkdir(directory_.c_str(), 0700) == 0) {
            if (!SyncDirectory(Above(directory_))) return false;
        } else if (errno != EEXIST) {
            return false;
        }
        // An existing file is reused; only when it is absent is one created, with O_EXCL and mode
        // 0600.
        fd_.Reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd_ && errno == ENOENT) {
            fd_.Reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            // The new file and its directory are synced before use; on failure the descriptor is
            // closed with the first errno kept.
            if (fd_ && (::fsync(fd_.Get()) != 0 || !SyncDirectory(directory_))) {
                const int err = errno;
                fd_.Reset();
                errno = err;
                return false;
            }
        }
        return static_cast<bool>(fd_);
    }

    std::string directory_;
    std::string path_;
    UniqueFd fd_;
};

}  // namespace

// One Hash64 per 512-byte sector, the last one possibly shorter: 1300 bytes give three hashes over
// 512, 512 and 276 bytes; 0 bytes give none.
std::vector<std::uint64_t> SectorHashes(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve((size + kJournalSector - 1) / kJournalSector);
    for (std::size_t at = 0; at < size; at += kJournalSector) hashes.push_back(Hash64(bytes + at, std::min(kJournalSector, size - at)));
    return hashes;
}

std::vector<std::uint8_t> EncodeEntry(const JournalEntry& entry, std::uint32_t generation) {
    Writer w;
    // A guess at the payload size, so that Reserve spares most of the reallocations while
    // appending.
    std::size_t estimate = 4096 + 32 * (entry.moves.size() + entry.claimed.size() + entry.freed.size());
    for (const auto* records : {&entry.records, &entry.witnesses}) {
        for (const JournaledRecord& record : *records) estimate += 64 + 16 * record.pieces.size() + 8 * record.before.size() + record.after.size();
    }
    w.Reserve(estimate);
    w.Bytes(kMagic, sizeof kMagic);
    // Patched once the payload is complete, with the payload's full length, magic and this field
    // included.
    w.U64(0);  // the length, filled in below
    w.U64(entry.volume.serial);
    w.U64(static_cast<std::uint64_t>(entry.volume.clusters));
    w.U64(entry.volume.clusterBytes);
    w.U64(entry.volume.recordBytes);
    w.U64(static_cast<std::uint64_t>(entry.volume.mftLcn));
    w.U64(static_cast<std::uint64_t>(entry.volume.mftMirrorLcn));
    w.Text(entry.device);
    Records(w, entry.records, true);
    Records(w, entry.witnesses, false);
    w.U64(entry.moves.size());
    for (const JournaledMove& move : entry.moves) {
        w.U64(move.record);
        w.U64(static_cast<std::uint64_t>(move.from));
        w.U64(static_cast<std::uint64_t>(move.to));
        w.U64(static_cast<std::uint64_t>(move.length));
    }
    Runs(w, entry.claimed);
    Runs(w, entry.freed);
    // The trailing section is written only when a record is taken, a block is written, or some
    // record's phase or mirror is not the default; otherwise ParsePayload's AtEnd after the freed
    // runs restores those defaults.
    const bool grows = !entry.takenRecords.empty() || !entry.blocks.empty() ||
                       std::any_of(entry.records.begin(), entry.records.end(), [](const JournaledRecord& record) {
                           return record.phase != JournaledRecord::kLastPhase || record.mirror;
                       });
    // Only where a mapping grows: an entry of plain moves stays as earlier versions read it.
    if (grows) {
        for (const JournaledRecord& record : entry.records) {
            w.U64(record.phase);
            w.U64(record.mirror ? 1 : 0);
        }
        w.U64(entry.takenRecords.size());
        for (std::uint64_t number : entry.takenRecords) w.U64(number);
        w.U64(entry.blocks.size());
        for (const JournaledBlock& block : entry.blocks) {
            w.U64(static_cast<std::uint64_t>(block.lcn));
            w.U64(static_cast<std::uint64_t>(block.clusters));
            w.U64(block.hashes.size());
            for (std::uint64_t hash : block.hashes) w.U64(hash);
        }
    }
    const std::uint64_t length = w.out.size();
    for (int i = 0; i < 8; ++i) w.out[sizeof kMagic + i] = static_cast<std::uint8_t>(length >> (8 * i));

    // The last sector is zero-padded past the payload: 1200 bytes fill sectors 0 and 1 with 504
    // bytes each, and sector 2 with 192 bytes then 312 zeros.
    const std::size_t sectors = (w.out.size() + kPayload - 1) / kPayload;
    std::vector<std::uint8_t> framed(sectors * kSector, 0);
    for (std::size_t k = 0; k < sectors; ++k) {
        std::uint8_t* sector = framed.data() + k * kSector;
        const std::size_t from = k * kPayload;
        std::memcpy(sector, w.out.data() + from, std::min(kPayload, w.out.size() - from));
        Store32(sector + kPayload, generation);
        // The CRC covers the generation stored just above, so it must be written after it.
        Store32(sector + kSector - 4, SectorCrc(sector, k));
    }
    return framed;
}

// Empty input is Empty; first-format input goes to DecodeFirstFormat; otherwise each sector is
// judged and the payload gathered only when every sector is whole and of one generation.
DecodedEntry DecodeEntry(const std::vector<std::uint8_t>& bytes) {
    DecodedEntry decoded;
    if (bytes.empty()) return decoded;
    if (bytes.size() >= sizeof kFirstMagic && std::memcmp(bytes.data(), kFirstMagic, sizeof kFirstMagic) == 0) {
        return DecodeFirstFormat(bytes);
    }
    // Each sector is whole (its CRC holds), unwritten (zeros, past the end, or of another
    // generation) or damaged: a power loss leaves sectors written whole or not at all.
    enum class Sector { Whole, Unwritten, Damaged };
    const auto sectorAt = [&](std::size_t k, std::uint32_t* generation) {
        // Past the end, or cut within: the file grew no further than the write got.
        if ((k + 1) * kSector > bytes.size()) return Sector::Unwritten;
        const std::uint8_t* sector = bytes.data() + k * kSector;
        if (AllZero(sector, kSector)) return Sector::Unwritten;
        if (Load32(sector + kSector - 4) != SectorCrc(sector, k)) return Sector::Damaged;
        *generation = Load32(sector + kPayload);
        return Sector::Whole;
    };
    std::uint32_t generation = 0;
    // Sector 0 decides whether the length in its header can be trusted.
    const Sector first = sectorAt(0, &generation);
    std::uint64_t length = 0;
    if (first == Sector::Whole) {
        Reader header(bytes.data(), kPayload);
        const bool ours = std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
        // A whole first sector must carry kMagic and a length from 16 (magic and length field) up
        // to 2^35 bytes, or the entry is Damaged at once.
        if (!ours || !header.Skip(sizeof kMagic) || !header.U64(length) || length < 16 || length > (kMaxItems << 9)) {
            decoded.state = EntryState::Damaged;
            return decoded;
        }
    }
    // With a trusted header, the sectors the length needs (1200 bytes give 3); otherwise every
    // sector in the file (1000 bytes give 2), so that any damaged one is found.
    const std::size_t sectors =
        first == Sector::Whole ? (length + kPayload - 1) / kPayload : (bytes.size() + kSector - 1) / kSector;
    bool damaged = first == Sector::Damaged, unwritten = first == Sector::Unwritten;
    std::vector<std::uint8_t> payload;
    if (first == Sector::Whole) payload.reserve(sectors * kPayload);
    for (std::size_t k = 0; k < sectors; ++k) {
        std::uint32_t g = 0;
        const Sector s = sectorAt(k, &g);
        if (s == Sector::Damaged) damaged = true;
        // A whole sector of another generation than sector 0's is left over from an earlier entry
        // and counts as unwritten; without a whole sector 0 no generation is compared.
        if (s == Sector::Unwritten || (s == Sector::Whole && first == Sector::Whole && g != generation)) unwritten = true;
        if (s == Sector::Whole && !unwritten && !damaged) {
            payload.insert(payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(k * kSector),
                           bytes.begin() + static_cast<std::ptrdiff_t>(k * kSector + kPayload));
        }
    }
    // Damage takes precedence: one damaged sector makes the entry Damaged even when others are
    // unwritten.
    if (damaged) {
        decoded.state = EntryState::Damaged;
    } else if (unwritten) {
        decoded.state = EntryState::CutShort;
    } else {
        // Drops the last sector's zero padding before parsing.
        payload.resize(length);
        decoded.state = ParsePayload(payload, decoded.entry) ? EntryState::Whole : EntryState::Damaged;
    }
    return decoded;
}

// With no device key, the same name FirstFormatJournalName gives.
std::string JournalName(std::uint64_t serial, const std::string& deviceKey) {
    std::string name = FirstFormatJournalName(serial);
    if (!deviceKey.empty()) name += "-" + deviceKey;
    return name;
}

std::string FirstFormatJournalName(std::uint64_t serial) {
    char name[20];
    // Sixteen zero-padded lowercase hex digits: serial 0x1A gives "000000000000001a"; the buffer
    // also holds the terminator.
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(serial));
    return name;
}

std::unique_ptr<JournalFile> OpenHostJournal(const std::string& directory, const std::string& name) {
    // Nothing on disk is touched here; the file and directory are made by the first Replace.
    return std::make_unique<HostJournal>(directory, directory + "/" + name);
}

}  // namespace dos
