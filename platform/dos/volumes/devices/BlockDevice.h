// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes a volume lives on: an image file or a block device, or a range of either. Every read,
// write and barrier of an NTFS volume passes through one of these, so that tests can record, fail
// and cut them by wrapping one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dos {

// Bytes to copy: count of them from offset from on.
struct CopySource {
    std::int64_t from;
    std::int64_t count;
};

class BlockDevice {
public:
    virtual ~BlockDevice() = default;

    // Bytes the volume may use, from offset 0.
    virtual std::int64_t Size() const = 0;
    // False when the device refuses writes (a write-protected image or device).
    virtual bool Writable() const = 0;
    // Whether this is a block device rather than an image file.
    virtual bool IsBlockDevice() const { return false; }
    // A name of the bytes that stays the same whatever path reached them and across reboots (see
    // DeviceNames.h), for what is kept about the volume on the host; empty where there is none.
    virtual std::string Key() const { return {}; }
    // As pread and pwrite: the bytes transferred, or -1 with errno set. Nothing outside
    // [0, Size()) is ever touched.
    virtual std::int64_t Read(void* buffer, std::int64_t count, std::int64_t offset) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count, std::int64_t offset) = 0;
    // Puts every write made so far on stable storage. False when some of them may be lost.
    virtual bool Barrier() = 0;
    // Copies count bytes from offset from to offset to (the ranges do not overlap). False with
    // errno set when a read or a write failed. The default is a gathered copy of one source.
    virtual bool Copy(std::int64_t from, std::int64_t to, std::int64_t count);
    // Copies the sources, one after another, to the bytes from offset to on (no source overlaps
    // them). False with errno set when a read or a write failed. The default reads the sources
    // into a buffer and writes it.
    virtual bool CopyGathered(const CopySource* sources, std::size_t count, std::int64_t to);
    // Tells the device that count bytes from offset on hold nothing anyone needs: an image file
    // gives their blocks back to its file system (punched out), a block device is told to discard
    // them (a loop device punches them out of its file). What they read afterwards is unsaid
    // (zeros, or what they held). False when the device does not take it, which changes nothing.
    virtual bool Trim(std::int64_t /*offset*/, std::int64_t /*count*/) { return false; }
    // From now on, copies may leave the parts of their sources that read as zeros as holes at the
    // target (punched out where the target holds anything) instead of writing the zeros: an image
    // then stays as sparse as the clusters copied into it. What the target reads is the same.
    virtual void CopyZerosAsHoles() {}

private:
    std::unique_ptr<std::uint8_t[]> copyBuffer_;
};

// Opens an image file or a block device for the whole run, held against every other name of its
// bytes (see DeviceClaim.h): refused when anything has them mounted (errno EBUSY) or another
// drive or program holds them (EAGAIN). Opened for writing where the file or device allows it.
// The device is the range of length bytes from offset on (length -1: to the end), as a partition
// of a disk is. nullptr with errno set when it cannot be opened or the range does not lie within
// it.
std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, std::int64_t offset = 0,
                                             std::int64_t length = -1);

// Chooses the range once the file or device is open, from its descriptor (to be read only) and its
// size: sets offset and length, or returns false with errno set.
using RangeChooser = std::function<bool(int fd, std::int64_t size, std::int64_t& offset, std::int64_t& length)>;
// The same as above, with the range that choose picks. owner: how this run names the holder to a
// later claimant of the same bytes ("drive Q:"); heldBy, where given, receives who holds the bytes
// when the open is refused (EBUSY, EAGAIN).
std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, const RangeChooser& choose,
                                             const std::string& owner = {}, std::string* heldBy = nullptr);

}  // namespace dos
