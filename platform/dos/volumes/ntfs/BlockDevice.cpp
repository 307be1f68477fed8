// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/BlockDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dos {

std::int64_t BlockDevice::ReadScattered(const struct iovec* buffers, int count, std::int64_t offset) {
    std::int64_t done = 0;
    for (int i = 0; i < count; ++i) {
        const auto length = static_cast<std::int64_t>(buffers[i].iov_len);
        const std::int64_t n = Read(buffers[i].iov_base, length, offset + done);
        if (n < 0) return done > 0 ? done : -1;
        done += n;
        if (n < length) break;
    }
    return done;
}

bool BlockDevice::Copy(std::int64_t from, std::int64_t to, std::int64_t count) {
    // Left uninitialised: every byte of it is read from the device before it is written anywhere.
    constexpr std::int64_t kBufferBytes = std::int64_t{4} << 20;
    if (!copyBuffer_) copyBuffer_.reset(new std::uint8_t[kBufferBytes]);
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t want = std::min(kBufferBytes, count - done);
        const std::int64_t got = Read(copyBuffer_.get(), want, from + done);
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        for (std::int64_t written = 0; written < got;) {
            const std::int64_t n = Write(copyBuffer_.get() + written, got - written, to + done + written);
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return false;
            }
            written += n;
        }
        done += got;
    }
    return true;
}

namespace {

class FileDevice : public BlockDevice {
public:
    FileDevice(int fd, std::int64_t base, std::int64_t size, bool writable, bool block)
        : fd_(fd), base_(base), size_(size), writable_(writable), block_(block) {}
    ~FileDevice() override { ::close(fd_); }
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    std::int64_t Size() const override { return size_; }
    bool Writable() const override { return writable_; }
    bool IsBlockDevice() const override { return block_; }

    std::int64_t Read(void* buffer, std::int64_t count, std::int64_t offset) override {
        if (!Within(count, offset)) return -1;
        return ::pread(fd_, buffer, static_cast<std::size_t>(count), base_ + offset);
    }

    std::int64_t ReadScattered(const struct iovec* buffers, int count, std::int64_t offset) override {
        std::int64_t total = 0;
        for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(buffers[i].iov_len);
        if (!Within(total, offset)) return -1;
        return ::preadv(fd_, buffers, count, base_ + offset);
    }

    std::int64_t Write(const void* buffer, std::int64_t count, std::int64_t offset) override {
        if (!writable_) {
            errno = EROFS;
            return -1;
        }
        if (!Within(count, offset)) return -1;
        const ssize_t done = ::pwrite(fd_, buffer, static_cast<std::size_t>(count), base_ + offset);
        if (done > 0) StartWriteback(offset, done);
        return done;
    }

    // A data sync puts every block written so far on disk without also journalling the image's
    // times.
    bool Barrier() override { return ::fdatasync(fd_) == 0; }

    // Within an image file the kernel copies without the data passing through the program, and
    // the file system may share or clone the blocks; elsewhere through a buffer.
    bool Copy(std::int64_t from, std::int64_t to, std::int64_t count) override {
        if (!writable_) {
            errno = EROFS;
            return false;
        }
        if (!Within(count, from) || !Within(count, to)) return false;
        std::int64_t done = 0;
        while (!block_ && done < count) {
            loff_t in = base_ + from + done, out = base_ + to + done;
            const ssize_t n = ::copy_file_range(fd_, &in, fd_, &out, static_cast<std::size_t>(count - done), 0);
            if (n > 0) {
                done += n;
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            } else if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return false;
            } else {
                break;  // not offered here: the rest through a buffer
            }
        }
        if (done > 0) StartWriteback(to, done);
        return done == count || BlockDevice::Copy(from + done, to + done, count - done);
    }

private:
    // Large writes are sent on to the disk at once, so that the next barrier has less to wait for:
    // the disk writes while the program goes on copying. Only a barrier says they are on disk.
    void StartWriteback(std::int64_t offset, std::int64_t count) {
        constexpr std::int64_t kLargeWrite = std::int64_t{64} << 10;
        if (count >= kLargeWrite) ::sync_file_range(fd_, base_ + offset, count, SYNC_FILE_RANGE_WRITE);
    }

    bool Within(std::int64_t count, std::int64_t offset) const {
        if (count < 0 || offset < 0 || offset > size_ || count > size_ - offset) {
            errno = EINVAL;
            return false;
        }
        return true;
    }

    int fd_;
    std::int64_t base_;  // where the volume begins in the file or device
    std::int64_t size_;
    bool writable_;
    bool block_;
};

}  // namespace

std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, std::int64_t offset, std::int64_t length) {
    return OpenBlockDevice(path, [offset, length](int, std::int64_t, std::int64_t& from, std::int64_t& bytes) {
        from = offset;
        bytes = length;
        return true;
    });
}

std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, const RangeChooser& choose) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    const bool block = S_ISBLK(st.st_mode);
    if (!block && !S_ISREG(st.st_mode)) {
        errno = ENODEV;
        return nullptr;
    }
    // A block device opened exclusively cannot be in use by a kernel mount at the same time.
    const int common = O_CLOEXEC | (block ? O_EXCL : 0);
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | common);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | common);
    }
    if (fd < 0) return nullptr;
    auto fail = [fd](int err) {
        ::close(fd);
        errno = err;
        return nullptr;
    };
    std::int64_t size = st.st_size;
    if (block) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return fail(errno);
        size = static_cast<std::int64_t>(bytes);
        int readOnly = 0;
        if (writable && ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) writable = false;
    }
    // A range of the file or device: a partition of a disk. Nothing outside it is ever touched.
    std::int64_t offset = 0, length = -1;
    if (!choose(fd, size, offset, length)) return fail(errno);
    if (offset < 0 || offset > size || (length >= 0 && length > size - offset)) return fail(EINVAL);
    if (length < 0) length = size - offset;
    // Held for the whole run: a second writer through this program is kept out of the range, while
    // another partition of the same image may be held beside it. The lock belongs to this open,
    // so it keeps out a second open in the same process too.
    struct flock range = {};
    range.l_type = writable ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length;
    if (length > 0 && ::fcntl(fd, F_OFD_SETLK, &range) != 0) return fail(errno == EACCES ? EAGAIN : errno);
    return std::make_unique<FileDevice>(fd, offset, length, writable, block);
}

}  // namespace dos
