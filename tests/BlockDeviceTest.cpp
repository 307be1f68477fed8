// SPDX-License-Identifier: GPL-2.0-or-later
// Gathered copies on the device an NTFS volume lives on: straight from the image file (over a
// range that starts anywhere, as a partition does, with more sources and larger ones than the pipe
// they pass through holds), through the buffer of a device that only reads and writes, and the
// failures that must come back as errors rather than as a signal or a write outside the volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/dos/volumes/devices/BlockDevice.h"

namespace ombrix_test {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 12345;
    for (auto &b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// What the bytes of a volume starting at base must hold after the sources were copied to to.
std::vector<std::uint8_t> Expected(std::vector<std::uint8_t> bytes, std::int64_t base,
                                   const std::vector<dos::CopySource> &sources, std::int64_t to) {
    const std::vector<std::uint8_t> before = bytes;
    for (const dos::CopySource &source : sources) {
        std::memcpy(bytes.data() + base + to, before.data() + base + source.from,
                    static_cast<std::size_t>(source.count));
        to += source.count;
    }
    return bytes;
}

std::vector<std::uint8_t> ReadAll(const std::string &path, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
    ::close(fd);
    return bytes;
}

// count pieces of pieceBytes, one every stride bytes from first on.
std::vector<dos::CopySource> Strided(std::int64_t first, std::int64_t stride, std::int64_t pieceBytes, int count) {
    std::vector<dos::CopySource> sources;
    for (int i = 0; i < count; ++i) sources.push_back({first + i * stride, pieceBytes});
    return sources;
}

TEST(BlockDeviceTest, GatheredCopiesOfAnImageFile) {
    constexpr std::size_t kFileBytes = std::size_t{8} << 20;
    struct Case {
        const char *what;
        std::int64_t base;  // where the volume starts in the file
        std::vector<dos::CopySource> sources;
        std::int64_t to;
    };
    const Case cases[] = {
        {"pieces of odd sizes", 0, {{4096, 4096}, {40000, 1000}, {90000, 8192}, {200000, 0}}, 1 << 20},
        {"a range starting off a page", 512, {{0, 4096}, {12288, 333}}, 65536},
        {"a range starting past a page", 4096 + 1536, {{8192, 12288}, {100, 7}}, 3 << 20},
        {"more pieces than the pipe holds", 0, Strided(0, 1024, 512, 1500), 2 << 20},
        {"a piece larger than the pipe holds", 512, {{100, (3 << 20) + 5000}, {(3 << 20) + 9000, 70}}, 4 << 20},
        {"pieces ending at the volume's end", 512, {{(8 << 20) - 512 - 4096, 4096}}, 0},
    };
    const std::vector<std::uint8_t> pattern = Pattern(kFileBytes);
    for (const Case &c : cases) {
        TempDir dir;
        dir.Write("vol.img", std::string(pattern.begin(), pattern.end()));
        const std::string path = dir.path() + "/vol.img";
        {
            auto device = dos::OpenBlockDevice(path, c.base, static_cast<std::int64_t>(kFileBytes) - c.base);
            ASSERT_NE(device, nullptr) << c.what << ": " << std::strerror(errno);
            EXPECT_TRUE(device->CopyGathered(c.sources.data(), c.sources.size(), c.to)) << c.what;
            ASSERT_TRUE(device->Barrier());
        }
        EXPECT_TRUE(ReadAll(path, kFileBytes) == Expected(pattern, c.base, c.sources, c.to)) << c.what;
    }
}

// A device that only reads and writes, on bytes in memory: copies go through the buffer.
class MemoryDevice : public dos::BlockDevice {
public:
    explicit MemoryDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    bool Writable() const override { return true; }
    std::int64_t Read(void *buffer, std::int64_t count, std::int64_t offset) override {
        // Short reads, as a device may give.
        const std::int64_t n = std::min<std::int64_t>(count, 300000);
        std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
    std::int64_t Write(const void *buffer, std::int64_t count, std::int64_t offset) override {
        if (failWrites_) {
            errno = EIO;
            return -1;
        }
        std::memcpy(bytes_.data() + offset, buffer, static_cast<std::size_t>(count));
        return count;
    }
    bool Barrier() override { return true; }
    const std::vector<std::uint8_t> &Bytes() const { return bytes_; }
    void FailWrites() { failWrites_ = true; }

private:
    std::vector<std::uint8_t> bytes_;
    bool failWrites_ = false;
};

TEST(BlockDeviceTest, GatheredCopiesThroughTheBuffer) {
    const std::vector<std::uint8_t> pattern = Pattern(std::size_t{32} << 20);
    // More than the buffer holds, with a piece that straddles its end.
    const std::vector<dos::CopySource> sources = {{0, 3 << 20}, {5 << 20, 2 << 20}, {9 << 20, 5 << 20}};
    MemoryDevice device(pattern);
    ASSERT_TRUE(device.CopyGathered(sources.data(), sources.size(), 15 << 20));
    EXPECT_TRUE(device.Bytes() == Expected(pattern, 0, sources, 15 << 20));
    ASSERT_TRUE(device.Copy(1 << 20, 26 << 20, 1 << 20));
    EXPECT_EQ(std::memcmp(device.Bytes().data() + (26 << 20), pattern.data() + (1 << 20), 1 << 20), 0);

    MemoryDevice failing(pattern);
    failing.FailWrites();
    errno = 0;
    EXPECT_FALSE(failing.CopyGathered(sources.data(), sources.size(), 15 << 20));
    EXPECT_EQ(errno, EIO);
}

TEST(BlockDeviceTest, GatheredCopiesThatCannotBeMade) {
    constexpr std::int64_t kBytes = 1 << 20;
    const std::vector<std::uint8_t> pattern = Pattern(kBytes);
    TempDir dir;
    dir.Write("vol.img", std::string(pattern.begin(), pattern.end()));
    const std::string path = dir.path() + "/vol.img";
    auto device = dos::OpenBlockDevice(path);
    ASSERT_NE(device, nullptr);

    struct Case {
        const char *what;
        std::vector<dos::CopySource> sources;
        std::int64_t to;
    };
    const Case outside[] = {
        {"a source past the end", {{0, 4096}, {kBytes - 4096, 8192}}, 65536},
        {"a source before the start", {{-4096, 4096}}, 65536},
        {"a target past the end", {{0, 8192}}, kBytes - 4096},
    };
    for (const Case &c : outside) {
        errno = 0;
        EXPECT_FALSE(device->CopyGathered(c.sources.data(), c.sources.size(), c.to)) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    EXPECT_TRUE(ReadAll(path, kBytes) == pattern) << "nothing is written when a piece lies outside";

    // The image shrinks under the program: what it held past the new end cannot be read. The copy
    // fails with an error, said at the latest by the barrier that follows it; it must not end the
    // program with a signal.
    ASSERT_EQ(::truncate(path.c_str(), 128 << 10), 0);
    const dos::CopySource gone{512 << 10, 8192};
    errno = 0;
    EXPECT_FALSE(device->CopyGathered(&gone, 1, 0) && device->Barrier());
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(device->Barrier()) << "a copy that failed is never taken for made";
}

}  // namespace
}  // namespace ombrix_test
