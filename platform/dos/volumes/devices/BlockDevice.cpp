// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/devices/BlockDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>
#include <cstring>

#include "platform/dos/UniqueFd.h"
#include "platform/dos/volumes/devices/BackgroundWriter.h"
#include "platform/dos/volumes/devices/DeviceClaim.h"

namespace dos {

namespace {

// Left uninitialised: every byte of it is read from the device before it is written anywhere.
constexpr std::int64_t kCopyBufferBytes = std::int64_t{4} << 20;

// Makes transfer(done) calls, each returning how many more bytes it moved, until count bytes have
// moved. False with errno set when one fails or moves nothing.
template <typename Transfer>
bool Whole(std::int64_t count, Transfer transfer) {
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = transfer(done);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

bool BlockDevice::Copy(std::int64_t from, std::int64_t to, std::int64_t count) {
    const CopySource source{from, count};
    return CopyGathered(&source, 1, to);
}

bool BlockDevice::CopyGathered(const CopySource* sources, std::size_t count, std::int64_t to) {
    if (!copyBuffer_) copyBuffer_.reset(new std::uint8_t[kCopyBufferBytes]);
    std::int64_t held = 0;  // bytes in the buffer, bound for to
    auto write = [&] {
        const std::uint8_t* bytes = copyBuffer_.get();
        const bool ok = Whole(held, [&](std::int64_t done) { return Write(bytes + done, held - done, to + done); });
        to += held;
        held = 0;
        return ok;
    };
    for (std::size_t i = 0; i < count; ++i) {
        for (std::int64_t done = 0; done < sources[i].count;) {
            const std::int64_t want = std::min(kCopyBufferBytes - held, sources[i].count - done);
            const std::int64_t from = sources[i].from + done;
            std::uint8_t* into = copyBuffer_.get() + held;
            if (!Whole(want, [&](std::int64_t got) { return Read(into + got, want - got, from + got); })) return false;
            held += want;
            done += want;
            if (held == kCopyBufferBytes && !write()) return false;
        }
    }
    return held == 0 || write();
}

namespace {

class FileDevice : public BlockDevice {
public:
    FileDevice(UniqueFd fd, std::int64_t base, std::int64_t size, bool writable, bool block,
               std::unique_ptr<DeviceClaim> claim)
        : fd_(std::move(fd)), base_(base), size_(size), writable_(writable), block_(block), claim_(std::move(claim)) {}
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    std::int64_t Size() const override { return size_; }
    bool Writable() const override { return writable_; }
    bool IsBlockDevice() const override { return block_; }
    std::string Key() const override { return claim_ ? claim_->Key() : std::string(); }

    std::int64_t Read(void* buffer, std::int64_t count, std::int64_t offset) override {
        if (!Within(count, offset) || !Settled(offset, count)) return -1;
        return ::pread(fd_.Get(), buffer, static_cast<std::size_t>(count), base_ + offset);
    }

    std::int64_t Write(const void* buffer, std::int64_t count, std::int64_t offset) override {
        if (!Writable(count, offset) || !Settled(offset, count)) return -1;
        const ssize_t done = ::pwrite(fd_.Get(), buffer, static_cast<std::size_t>(count), base_ + offset);
        if (done > 0) Written(offset, done);
        return done;
    }

    // A data sync puts every block written so far on disk without also journalling the image's
    // times; the copies handed to the background are written first.
    bool Barrier() override {
        windowStart_ = windowEnd_;  // the sync sends it all
        return writer_.Wait() && ::fdatasync(fd_.Get()) == 0;
    }

    bool Copy(std::int64_t from, std::int64_t to, std::int64_t count) override {
        const CopySource source{from, count};
        return CopyGathered(&source, 1, to);
    }

    // Handed to the background writer (see BackgroundWriter.h), which reads the sources (a few
    // reads for many small pieces), writes them and starts the disk on them while the program
    // goes on; a failed copy makes the next barrier fail. The copies are not the kernel's own
    // (copy_file_range, splice): those cost a system call or two for each piece, and a file of
    // many small fragments is thousands of pieces.
    bool CopyGathered(const CopySource* sources, std::size_t count, std::int64_t to) override {
        std::int64_t total = 0;
        absolute_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (!Within(sources[i].count, sources[i].from)) return false;
            total += sources[i].count;
            absolute_.push_back({base_ + sources[i].from, sources[i].count});
        }
        if (!Writable(total, to)) return false;
        writer_.Copy(absolute_.data(), absolute_.size(), base_ + to);
        return true;
    }

    void CopyZerosAsHoles() override {
        if (writable_) writer_.LeaveHoles(!block_);
    }

    // Punched out of an image file (its size kept); discarded on a block device. A device that
    // refuses once is not asked again.
    bool Trim(std::int64_t offset, std::int64_t count) override {
        if (!writable_ || trimRefused_ || count <= 0 || !Within(count, offset) || !Settled(offset, count)) return false;
        if (!block_) {
            // In the background, in turn with the copies: a file system can take long to give
            // blocks back (one that discards them as it frees them).
            writer_.Punch(base_ + offset, count);
            return true;
        }
        std::uint64_t range[2] = {static_cast<std::uint64_t>(base_ + offset), static_cast<std::uint64_t>(count)};
        const int done = ::ioctl(fd_.Get(), BLKDISCARD, range);
        if (done != 0 && (errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS)) trimRefused_ = true;
        return done == 0;
    }

private:
    // Whether [offset, offset + count) can be read or written now: a copy still being written
    // there in the background is waited for. False, with errno set, when a write failed.
    bool Settled(std::int64_t offset, std::int64_t count) {
        return !writer_.Pending(base_ + offset, count) || writer_.Wait();
    }

    // Writes are sent on to the disk in large pieces as they are made, so that the next barrier
    // has less to wait for: the disk writes while the program goes on copying. Only a barrier says
    // they are on disk. Consecutive writes are gathered into one window first: a request for each
    // small write would fill the disk's queue with small requests.
    void Written(std::int64_t offset, std::int64_t count) {
        constexpr std::int64_t kWindowBytes = std::int64_t{8} << 20;
        if (offset != windowEnd_) {
            StartWriteback();
            windowStart_ = offset;
        }
        windowEnd_ = offset + count;
        if (windowEnd_ - windowStart_ >= kWindowBytes) StartWriteback();
    }

    void StartWriteback() {
        constexpr std::int64_t kLargeWrite = std::int64_t{64} << 10;
        if (windowEnd_ - windowStart_ >= kLargeWrite) {
            writer_.StartWriteback(base_ + windowStart_, windowEnd_ - windowStart_);
        }
        windowStart_ = windowEnd_;
    }

    bool Writable(std::int64_t count, std::int64_t offset) const {
        if (!writable_) {
            errno = EROFS;
            return false;
        }
        return Within(count, offset);
    }

    bool Within(std::int64_t count, std::int64_t offset) const {
        if (count < 0 || offset < 0 || offset > size_ || count > size_ - offset) {
            errno = EINVAL;
            return false;
        }
        return true;
    }

    UniqueFd fd_;
    std::int64_t base_;  // where the volume begins in the file or device
    std::int64_t size_;
    bool writable_;
    bool block_;
    std::unique_ptr<DeviceClaim> claim_;  // the bytes' other names, held while the device is open
    std::int64_t windowStart_ = 0, windowEnd_ = 0;  // written, not yet sent on to the disk
    std::vector<CopySource> absolute_;    // a copy's sources, at their offsets in the file
    bool trimRefused_ = false;
    BackgroundWriter writer_{fd_.Get()};  // after fd_: ends before the descriptor is closed
};

}  // namespace

std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, std::int64_t offset, std::int64_t length) {
    return OpenBlockDevice(path, [offset, length](int, std::int64_t, std::int64_t& from, std::int64_t& bytes) {
        from = offset;
        bytes = length;
        return true;
    });
}

std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, const RangeChooser& choose, const std::string& owner,
                                             std::string* heldBy) {
    std::string holder;
    auto fail = [&](int err) {
        if (heldBy != nullptr) *heldBy = holder;
        errno = err;
        return nullptr;
    };
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    const bool block = S_ISBLK(st.st_mode);
    if (!block && !S_ISREG(st.st_mode)) return fail(ENODEV);
    // A block device opened exclusively cannot be in use by a kernel mount at the same time.
    const int common = O_CLOEXEC | (block ? O_EXCL : 0);
    bool writable = true;
    UniqueFd fd(::open(path.c_str(), O_RDWR | common));
    if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        writable = false;
        fd.Reset(::open(path.c_str(), O_RDONLY | common));
    }
    if (!fd && errno == EBUSY) {
        bool mounted = false, inRun = false;
        holder = DeviceClaim::HolderOf(path, mounted, inRun);
        return fail(mounted || holder.empty() ? EBUSY : EAGAIN);
    }
    if (!fd) return fail(errno);
    std::int64_t size = st.st_size;
    if (block) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd.Get(), BLKGETSIZE64, &bytes) != 0) return fail(errno);
        size = static_cast<std::int64_t>(bytes);
        int readOnly = 0;
        if (writable && ::ioctl(fd.Get(), BLKROGET, &readOnly) == 0 && readOnly != 0) writable = false;
    }
    // A range of the file or device: a partition of a disk. Nothing outside it is ever touched.
    std::int64_t offset = 0, length = -1;
    if (!choose(fd.Get(), size, offset, length)) return fail(errno);
    if (offset < 0 || offset > size || (length >= 0 && length > size - offset)) return fail(EINVAL);
    if (length < 0) length = size - offset;
    std::unique_ptr<DeviceClaim> claim = DeviceClaim::Take(path, fd.Get(), offset, length, writable, owner, holder);
    if (claim == nullptr) return fail(errno);
    // Held for the whole run: a second writer through this program or ntfs-3g is kept out of the
    // range, while another partition of the same image may be held beside it. The lock belongs to
    // this open, so it keeps out a second open in the same process too.
    struct flock range = {};
    range.l_type = writable ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length;
    if (length > 0 && ::fcntl(fd.Get(), F_OFD_SETLK, &range) != 0) {
        const int err = errno;
        holder = "another program";
        return fail(err == EACCES || err == EAGAIN ? EAGAIN : err);
    }
    return std::make_unique<FileDevice>(std::move(fd), offset, length, writable, block, std::move(claim));
}

}  // namespace dos
