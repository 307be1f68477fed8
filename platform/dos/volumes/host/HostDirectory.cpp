// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/host/HostDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/dos/Dos.h"
#include "platform/dos/volumes/host/HostFile.h"
#include "platform/dos/volumes/host/HostNames.h"
#include "platform/dos/volumes/host/PseudoMounts.h"

namespace dos {

using namespace plat;

namespace {

// A getdents64 record: inode (8 bytes), offset (8), record length (2), type (1), then the name.
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kTypeAt = 18;
constexpr std::size_t kNameAt = 19;
// Most directories fit the first buffer; a larger one doubles it, and reads larger pieces.
constexpr std::size_t kFirstBuffer = 4096;
constexpr std::size_t kLeastRead = 1024;  // room for a few records of the longest names
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Once a record has been looked at, its type byte holds what the listing needs of it, so that a
// second look costs no system call.
constexpr unsigned char kLooked = 0x80;
constexpr unsigned char kDirectory = 0x40;
constexpr unsigned char kLink = 0x20;
constexpr unsigned char kPseudo = 0x10;   // leads into a pseudo file system
constexpr unsigned char kRegular = 0x08;  // a regular file on the directory's device
constexpr unsigned char kNoEntry = 0x04;  // "." or "..", or a link to nothing
constexpr unsigned char kDosName = 0x02;  // the name is its own DOS name

bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

}  // namespace

std::unique_ptr<HostDirectory> HostDirectory::Open(int dir, const char* name, std::size_t hostPathLength,
                                                   DWORD& error) {
    if (hostPathLength > kMaxHostPath) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) {
        error = ErrorFromErrno(errno);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<HostDirectory>(new HostDirectory(std::move(fd), st, hostPathLength));
}

HostDirectory::HostDirectory(UniqueFd fd, const struct stat& st, std::size_t hostPathLength)
    : fd_(std::move(fd)),
      id_{st.st_dev, st.st_ino},
      device_(st.st_dev),
      hostPathLength_(hostPathLength),
      pseudoMounts_(PseudoMountsIn(id_)),
      last_(kNone) {}

HostDirectory::~HostDirectory() = default;

bool HostDirectory::ReadMore() {
    if (complete_) return false;
    if (capacity_ - filled_ < kLeastRead) {
        std::size_t grown = capacity_ == 0 ? kFirstBuffer : 2 * capacity_;
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (filled_ > 0) std::memcpy(bigger.get(), records_.get(), filled_);
        records_ = std::move(bigger);
        capacity_ = grown;
    }
    ssize_t n = ::getdents64(fd_.Get(), records_.get() + filled_, capacity_ - filled_);
    // An error ends the listing, as a search ends at its first error.
    if (n <= 0) {
        complete_ = true;
        return false;
    }
    filled_ += static_cast<std::size_t>(n);
    return true;
}

bool HostDirectory::Next(DirEntry& entry) { return NextCopied(entry); }

bool HostDirectory::NextView(EntryView& view) {
    for (;;) {
        if (next_ >= filled_) {
            if (!ReadMore()) return false;
            continue;
        }
        const std::size_t record = next_;
        std::uint16_t length;
        std::memcpy(&length, records_.get() + record + kLengthAt, sizeof length);
        next_ += length;
        if (Describe(record, view)) {
            last_ = record;
            return true;
        }
    }
}

bool HostDirectory::Describe(std::size_t record, EntryView& view) {
    const char* name = records_.get() + record + kNameAt;
    auto& type = reinterpret_cast<unsigned char&>(records_[record + kTypeAt]);
    if ((type & kLooked) == 0) {
        unsigned char looked = kLooked;
        if (IsDotOrDotDot(name)) {
            looked |= kNoEntry;
        } else if (type == DT_DIR) {
            looked |= kDirectory;
            if (pseudoMounts_ != nullptr && pseudoMounts_->count(name) != 0) looked |= kPseudo;
        } else if (type == DT_REG) {
            looked |= kRegular;
        } else if (type == DT_LNK || type == DT_UNKNOWN) {
            // A link is what it points to; a link to nothing names no file.
            struct stat st;
            if (::fstatat(fd_.Get(), name, &st, 0) != 0) {
                looked |= kNoEntry;
            } else {
                if (type == DT_LNK) looked |= kLink;
                if (S_ISDIR(st.st_mode)) {
                    looked |= kDirectory;
                    if (st.st_dev != device_ && IsPseudoDevice(st.st_dev)) looked |= kPseudo;
                } else if (S_ISREG(st.st_mode) && st.st_dev == device_) {
                    looked |= kRegular;
                }
            }
        }
        if (IsDosName(name, std::strlen(name))) looked |= kDosName;
        type = looked;
    }
    if (type & kNoEntry) return false;
    if (type & kDosName) {
        view.name = name;  // read in place, from the records
    } else {
        DosNameOf(name, std::strlen(name), dosName_);
        view.name = dosName_;
    }
    view.size = 0;
    view.attributes = (type & kDirectory) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (type & kLink) view.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (name[0] == '.') view.attributes |= FILE_ATTRIBUTE_HIDDEN;  // as Wine shows dot files
    if (type & kPseudo) view.attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    return true;
}

bool HostDirectory::Identity(DirectoryId& id) const {
    id = id_;
    return true;
}

bool HostDirectory::Rewind() {
    next_ = 0;
    last_ = kNone;
    return true;
}

const std::string& HostDirectory::HostName(std::string_view name) {
    hostName_.assign(name);
    if (!IsHostName(hostName_)) hostName_ = HostNameOf(hostName_);
    return hostName_;
}

std::unique_ptr<VolFile> HostDirectory::OpenEntry(const char* name, DWORD /*access*/, DWORD share, DWORD& error) {
    // The entry handed out last is what a walk opens: when its name is its own DOS name, the
    // listing has told what it is, and the name is the host's.
    const std::uint8_t type = last_ != kNone ? static_cast<std::uint8_t>(records_[last_ + kTypeAt]) : 0;
    const bool listed = (type & kDosName) != 0 && std::strcmp(name, records_.get() + last_ + kNameAt) == 0;
    const char* hostName = listed || std::strchr(name, '\xEF') == nullptr ? name : HostName(name).c_str();
    // A name of a directory listing is at most NAME_MAX bytes: only a long path needs measuring.
    if (hostPathLength_ + 1 + NAME_MAX > kMaxHostPath && hostPathLength_ + 1 + std::strlen(hostName) > kMaxHostPath) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    const KnownFile known{listed && (type & kRegular) != 0, device_};
    return HostFile::Open(fd_.Get(), hostName, share, known.regular ? &known : nullptr, error);
}

std::unique_ptr<DirReader> HostDirectory::OpenSubdirectory(std::string_view name, DWORD& error) {
    const std::string& hostName = HostName(name);
    return Open(fd_.Get(), hostName.c_str(), hostPathLength_ + 1 + hostName.size(), error);
}

}  // namespace dos
