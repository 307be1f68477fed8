// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/CommitJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos/UniqueFd.h"

namespace dos {

namespace {

constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'X', 'J', 'N', '1'};

class Writer {
public:
    void Bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    }
    void U64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    std::vector<std::uint8_t> out;
};

class Reader {
public:
    Reader(const std::vector<std::uint8_t>& bytes, std::size_t end) : bytes_(bytes), end_(end) {}
    bool U64(std::uint64_t& value) {
        if (end_ - at_ < 8) return false;
        value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += 8;
        return true;
    }
    bool I64(std::int64_t& value) {
        std::uint64_t u = 0;
        if (!U64(u)) return false;
        value = static_cast<std::int64_t>(u);
        return true;
    }
    bool Bytes(std::vector<std::uint8_t>& out, std::uint64_t size) {
        if (end_ - at_ < size) return false;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return true;
    }
    bool Skip(std::size_t size) {
        if (end_ - at_ < size) return false;
        at_ += size;
        return true;
    }
    bool AtEnd() const { return at_ == end_; }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t end_;
    std::size_t at_ = 0;
};

// FNV-1a, 64 bits: enough to tell a whole entry from one a power loss cut short.
std::uint64_t Checksum(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ULL;
    return hash;
}

void Runs(Writer& w, const std::vector<ClusterRun>& runs) {
    w.U64(runs.size());
    for (const ClusterRun& run : runs) {
        w.U64(static_cast<std::uint64_t>(run.lcn));
        w.U64(static_cast<std::uint64_t>(run.length));
    }
}

bool Runs(Reader& r, std::vector<ClusterRun>& runs) {
    std::uint64_t count = 0;
    if (!r.U64(count) || count > (std::uint64_t{1} << 32)) return false;
    runs.resize(count);
    for (ClusterRun& run : runs) {
        if (!r.I64(run.lcn) || !r.I64(run.length)) return false;
    }
    return true;
}

bool SyncDirectory(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.Get()) == 0;
}

// Calls io (pread or pwrite) until the file's first count bytes have moved. False when a call
// fails or moves nothing.
template <typename Io, typename Byte>
bool WholeFile(int fd, Byte* bytes, std::size_t count, Io io) {
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = io(fd, bytes + done, count - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class HostJournal : public JournalFile {
public:
    HostJournal(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    bool ReadAll(std::vector<std::uint8_t>& bytes) override {
        struct stat st;
        if (::fstat(fd_.Get(), &st) != 0) return false;
        bytes.resize(static_cast<std::size_t>(st.st_size));
        return WholeFile(fd_.Get(), bytes.data(), bytes.size(), ::pread);
    }

    bool Replace(const std::vector<std::uint8_t>& bytes) override {
        return WholeFile(fd_.Get(), bytes.data(), bytes.size(), ::pwrite) &&
               ::ftruncate(fd_.Get(), static_cast<off_t>(bytes.size())) == 0 && ::fdatasync(fd_.Get()) == 0;
    }

    bool Clear() override { return ::ftruncate(fd_.Get(), 0) == 0 && ::fdatasync(fd_.Get()) == 0; }

    std::string Name() const override { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

}  // namespace

std::vector<std::uint8_t> EncodeEntry(const JournalEntry& entry) {
    Writer w;
    w.Bytes(kMagic, sizeof kMagic);
    w.U64(0);  // the length, filled in below
    w.U64(entry.serial);
    w.U64(entry.records.size());
    for (const JournaledRecord& record : entry.records) {
        w.U64(record.number);
        w.U64(record.after.size());
        w.U64(record.pieces.size());
        for (const auto& [offset, length] : record.pieces) {
            w.U64(static_cast<std::uint64_t>(offset));
            w.U64(static_cast<std::uint64_t>(length));
        }
        w.Bytes(record.before.data(), record.before.size());
        w.Bytes(record.after.data(), record.after.size());
    }
    Runs(w, entry.claimed);
    Runs(w, entry.freed);
    const std::uint64_t length = w.out.size() + 8;
    for (int i = 0; i < 8; ++i) w.out[sizeof kMagic + i] = static_cast<std::uint8_t>(length >> (8 * i));
    w.U64(Checksum(w.out.data(), w.out.size()));
    return w.out;
}

std::optional<JournalEntry> DecodeEntry(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < sizeof kMagic + 16 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    Reader header(bytes, bytes.size());
    std::uint64_t total = 0;
    if (!header.Skip(sizeof kMagic) || !header.U64(total) || total != bytes.size()) return std::nullopt;
    Reader tail(bytes, bytes.size());
    std::uint64_t sum = 0;
    if (!tail.Skip(bytes.size() - 8) || !tail.U64(sum) || sum != Checksum(bytes.data(), bytes.size() - 8)) {
        return std::nullopt;
    }
    Reader r(bytes, bytes.size() - 8);
    JournalEntry entry;
    std::uint64_t records = 0;
    if (!r.Skip(sizeof kMagic + 8) || !r.U64(entry.serial) || !r.U64(records) || records > (1u << 20)) {
        return std::nullopt;
    }
    entry.records.resize(records);
    for (JournaledRecord& record : entry.records) {
        std::uint64_t size = 0, pieces = 0;
        if (!r.U64(record.number) || !r.U64(size) || !r.U64(pieces) || size > (1u << 16) || pieces > 64) {
            return std::nullopt;
        }
        record.pieces.resize(pieces);
        for (auto& [offset, length] : record.pieces) {
            if (!r.I64(offset) || !r.I64(length)) return std::nullopt;
        }
        if (!r.Bytes(record.before, size) || !r.Bytes(record.after, size)) return std::nullopt;
    }
    if (!Runs(r, entry.claimed) || !Runs(r, entry.freed) || !r.AtEnd()) return std::nullopt;
    return entry;
}

std::unique_ptr<JournalFile> OpenHostJournal(const std::string& directory, std::uint64_t serial, bool create) {
    if (!create) {
        char name[32];
        std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(serial));
        UniqueFd fd(::open((directory + name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd) return std::make_unique<HostJournal>(directory + name, std::move(fd));
        if (errno != ENOENT) return nullptr;
        // None yet: could one be made? (the directory, or the one above it where it is missing)
        const std::size_t slash = directory.find_last_of('/');
        const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
        const bool writable = ::access(directory.c_str(), W_OK | X_OK) == 0 ||
                              (errno == ENOENT && ::access(above.c_str(), W_OK | X_OK) == 0);
        errno = writable ? ENOENT : EACCES;
        return nullptr;
    }
    if (::mkdir(directory.c_str(), 0700) == 0) {
        const std::size_t slash = directory.find_last_of('/');
        if (!SyncDirectory(slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash))) {
            return nullptr;
        }
    } else if (errno != EEXIST) {
        return nullptr;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(serial));
    const std::string path = directory + name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno == ENOENT) {
        fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd && (::fsync(fd.Get()) != 0 || !SyncDirectory(directory))) return nullptr;
    }
    if (!fd) return nullptr;
    return std::make_unique<HostJournal>(path, std::move(fd));
}

}  // namespace dos
