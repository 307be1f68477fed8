// SPDX-License-Identifier: GPL-2.0-or-later
// An open file of a host drive.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "platform/dos/UniqueFd.h"
#include "platform/dos/Volume.h"

namespace dos {

// What a directory listing already tells of a file, so that opening it needs no fstat.
struct KnownFile {
    bool regular = false;  // a regular file on the listed directory's device
    dev_t device = 0;
};

class HostFile : public VolFile {
public:
    // Opens name relative to the directory descriptor dir (AT_FDCWD: name is a host path), for
    // reading, without waiting for a FIFO's writer. error receives a Win32 error code, or 0;
    // ENOENT is left to the caller as ERROR_FILE_NOT_FOUND, which may know better.
    static std::unique_ptr<HostFile> Open(int dir, const char* name, plat::DWORD share, const KnownFile* known,
                                          plat::DWORD& error);
    ~HostFile() override;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    plat::DWORD Read(std::uint64_t offset, void* buffer, plat::DWORD size, plat::DWORD& done) override;

    // A walk opens and closes one file at a time: the block of the last one closed serves the next.
    static void* operator new(std::size_t size);
    static void operator delete(void* block);

    int Descriptor() const { return fd_.Get(); }
    bool Regular() const { return S_ISREG(mode_); }
    dev_t Device() const { return device_; }

private:
    HostFile(UniqueFd fd, mode_t mode, dev_t device) : fd_(std::move(fd)), mode_(mode), device_(device) {}
    plat::DWORD ReadStream(void* buffer, plat::DWORD size, plat::DWORD& done);

    UniqueFd fd_;
    mode_t mode_;
    dev_t device_;
};

}  // namespace dos
