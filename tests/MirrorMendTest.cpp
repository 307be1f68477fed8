// SPDX-License-Identifier: GPL-2.0-or-later
// $MFT's record 0 and its copy in $MFTMirr mended before the volume is mounted, from the entry of a
// commit that grew $MFT: written whole where a power loss left either torn or the two apart, left
// alone where both are as before, both as after, or either holds bytes the entry does not know.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/volumes/devices/BlockDevice.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"
#include "platform/dos/volumes/ntfs/NtfsRecovery.h"

namespace ombrix_test {
namespace {

constexpr std::int64_t kRecord = 1024, kMirrorAt = 8192;

class MemoryDevice : public dos::BlockDevice {
public:
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(16384, 0);
    int writes = 0;
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes.size()); }
    bool Writable() const override { return true; }
    std::int64_t Read(void* buffer, std::int64_t count, std::int64_t offset) override {
        std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(count));
        return count;
    }
    std::int64_t Write(const void* buffer, std::int64_t count, std::int64_t offset) override {
        std::memcpy(bytes.data() + offset, buffer, static_cast<std::size_t>(count));
        ++writes;
        return count;
    }
    bool Barrier() override { return true; }
};

const std::vector<std::uint8_t> kOld(kRecord, 0x11), kNew(kRecord, 0x22), kOther(kRecord, 0x33);

dos::JournalEntry GrowingEntry() {
    dos::JournalEntry entry;
    for (bool mirror : {false, true}) {
        dos::JournaledRecord record;
        record.number = 0;
        record.mirror = mirror;
        record.phase = 2;
        // The record in two pieces, as in $MFT of 512-byte clusters: each sector may tear apart.
        const std::int64_t at = mirror ? kMirrorAt : 0;
        record.pieces = {{at, 512}, {at + 512, 512}};
        record.before = dos::SectorHashes(kOld.data(), kOld.size());
        record.after = kNew;
        entry.records.push_back(record);
    }
    return entry;
}

// A copy's two sectors, each from one of the byte patterns.
void Put(MemoryDevice& device, std::int64_t at, const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
    std::memcpy(device.bytes.data() + at, first.data(), 512);
    std::memcpy(device.bytes.data() + at + 512, second.data() + 512, 512);
}

TEST(MirrorMendTest, BothCopiesAreWrittenWholeOnlyWhereTheCommitReachedThem) {
    struct Case {
        std::string name;
        const std::vector<std::uint8_t>*record[2], *mirror[2];
        bool mended;
    } cases[] = {
        {"both as before", {&kOld, &kOld}, {&kOld, &kOld}, false},
        {"both as after", {&kNew, &kNew}, {&kNew, &kNew}, false},
        {"record 0 written, its copy not", {&kNew, &kNew}, {&kOld, &kOld}, true},
        {"record 0 torn, its copy not written", {&kNew, &kOld}, {&kOld, &kOld}, true},
        {"record 0 written, its copy torn", {&kNew, &kNew}, {&kOld, &kNew}, true},
        {"both torn alike", {&kNew, &kOld}, {&kNew, &kOld}, true},
        {"both torn apart", {&kOld, &kNew}, {&kNew, &kOld}, true},
        {"a sector nobody wrote", {&kOther, &kNew}, {&kNew, &kNew}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice device;
        Put(device, 0, *c.record[0], *c.record[1]);
        Put(device, kMirrorAt, *c.mirror[0], *c.mirror[1]);
        const std::vector<std::uint8_t> before = device.bytes;
        EXPECT_EQ(dos::MendMirror(device, GrowingEntry()), c.mended);
        if (c.mended) {
            EXPECT_EQ(std::vector<std::uint8_t>(device.bytes.begin(), device.bytes.begin() + kRecord), kNew);
            EXPECT_EQ(std::vector<std::uint8_t>(device.bytes.begin() + kMirrorAt, device.bytes.begin() + kMirrorAt + kRecord), kNew);
        } else {
            EXPECT_EQ(device.writes, 0);
            EXPECT_EQ(device.bytes, before);
        }
    }
}

}  // namespace
}  // namespace ombrix_test
