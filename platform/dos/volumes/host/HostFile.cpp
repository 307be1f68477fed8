// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/host/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/dos/Dos.h"
#include "platform/dos/Interrupt.h"

namespace dos {

using namespace plat;

namespace {

// Sharing: without FILE_SHARE_WRITE the open must fail while anyone holds the file open for
// writing. A read lease can be taken only when no such descriptor exists, so trying one (and
// giving it back at once) tells. Where leases are not available the check is skipped.
DWORD CheckNoWriters(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        return errno == EAGAIN ? ERROR_SHARING_VIOLATION : 0;
    }
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
}

}  // namespace

std::unique_ptr<HostFile> HostFile::Open(int dir, const char* name, DWORD share, const KnownFile* known, DWORD& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd && (errno == ENXIO || errno == ENODEV)) {
        // A socket, or a device without a driver, cannot be opened for reading; it holds no data
        // of a disk either. Such a file opens as a name only: it has no clusters, as a FIFO or a
        // device has none, and a walk that meets one goes on.
        fd.Reset(::openat(dir, name, O_PATH | O_CLOEXEC));
    }
    if (!fd) {
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        return nullptr;
    }
    std::unique_ptr<HostFile> file;
    if (known != nullptr && known->regular) {
        file.reset(new HostFile(std::move(fd), S_IFREG, known->device));
    } else {
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) {
            error = ERROR_ACCESS_DENIED;  // a directory is not opened as a file
            return nullptr;
        }
        file.reset(new HostFile(std::move(fd), st.st_mode, st.st_dev));
    }
    if ((share & FILE_SHARE_WRITE) == 0 && file->Regular()) {
        if (DWORD refused = CheckNoWriters(file->Descriptor()); refused != 0) {
            error = refused;
            return nullptr;
        }
    }
    error = 0;
    return file;
}

HostFile::~HostFile() = default;

namespace {
void* spareBlock = nullptr;
}  // namespace

void* HostFile::operator new(std::size_t size) {
    if (spareBlock == nullptr || size != sizeof(HostFile)) return ::operator new(size);
    return std::exchange(spareBlock, nullptr);
}

void HostFile::operator delete(void* block) {
    if (spareBlock == nullptr) {
        spareBlock = block;
    } else {
        ::operator delete(block);
    }
}

DWORD HostFile::Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) {
    done = 0;
    if (!Regular()) return ReadStream(buffer, size, done);
    while (done < size) {
        char* into = static_cast<char*>(buffer) + done;
        ssize_t n = ::pread(fd_.Get(), into, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    return 0;
}

// A FIFO, a pipe or a terminal is read as a pipe: what one read gives, after waiting for it. The
// descriptor does not block, so the wait is where a signal stops the read; and a FIFO whose writer
// has not opened it yet is waited for, not taken for an empty one (its poll reports an end only
// once a writer has come and gone).
DWORD HostFile::ReadStream(void* buffer, DWORD size, DWORD& done) {
    for (;;) {
        if (!WaitReadable(fd_.Get())) return errno == EINTR ? ERROR_OPERATION_ABORTED : ErrorFromErrno(errno);
        ssize_t n = ::read(fd_.Get(), buffer, size);
        if (n >= 0) {
            done = static_cast<DWORD>(n);
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) return ErrorFromErrno(errno);
    }
}

}  // namespace dos
