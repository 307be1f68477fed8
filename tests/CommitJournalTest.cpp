// SPDX-License-Identifier: GPL-2.0-or-later
// The commit journal's entries: read back as written, and never taken for an entry when a power
// loss cut the write short or the bytes are something else (such an entry was never followed by a
// volume write, so acting on it would write what no commit asked for). The host file: replaced
// and emptied durably. (A prefix that cannot take a journal is tried for real, as another user,
// in readonly_states_test.sh.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/volumes/ntfs/CommitJournal.h"

namespace ombrix_test {
namespace {

dos::JournalEntry SampleEntry() {
    dos::JournalEntry entry;
    entry.serial = 0x1234abcd5678ef00ULL;
    for (std::uint64_t number : {70u, 71u}) {
        dos::JournaledRecord record;
        record.number = number;
        record.pieces = {{4096 * 10 + 1024 * static_cast<std::int64_t>(number % 4), 512}, {4096 * 20, 512}};
        record.before.assign(1024, static_cast<std::uint8_t>(number));
        record.after.assign(1024, static_cast<std::uint8_t>(number + 1));
        entry.records.push_back(record);
    }
    entry.claimed = {{5000, 16}, {6000, 1}};
    entry.freed = {{100, 3}};
    return entry;
}

TEST(CommitJournalTest, AnEntryReadsBackAsWritten) {
    const dos::JournalEntry entry = SampleEntry();
    const auto decoded = dos::DecodeEntry(dos::EncodeEntry(entry));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->serial, entry.serial);
    ASSERT_EQ(decoded->records.size(), 2u);
    EXPECT_EQ(decoded->records[1].number, 71u);
    EXPECT_EQ(decoded->records[1].pieces, entry.records[1].pieces);
    EXPECT_EQ(decoded->records[1].before, entry.records[1].before);
    EXPECT_EQ(decoded->records[1].after, entry.records[1].after);
    EXPECT_EQ(decoded->claimed, entry.claimed);
    EXPECT_EQ(decoded->freed, entry.freed);
}

TEST(CommitJournalTest, NoEntryFromBytesCutShortOrChanged) {
    const std::vector<std::uint8_t> whole = dos::EncodeEntry(SampleEntry());
    // Every length a write cut short can leave, and the tail of sectors not written (zeros).
    for (std::size_t length = 0; length < whole.size(); length += 37) {
        EXPECT_FALSE(dos::DecodeEntry({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)}))
            << "cut at " << length;
    }
    for (std::size_t sector = 0; sector < whole.size(); sector += 512) {
        std::vector<std::uint8_t> torn = whole;
        std::fill(torn.begin() + static_cast<std::ptrdiff_t>(sector),
                  torn.begin() + static_cast<std::ptrdiff_t>(std::min(sector + 512, torn.size())), 0);
        EXPECT_FALSE(dos::DecodeEntry(torn)) << "sector at " << sector << " not written";
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{9}, whole.size() / 2, whole.size() - 1}) {
        std::vector<std::uint8_t> flipped = whole;
        flipped[at] ^= 0x10;
        EXPECT_FALSE(dos::DecodeEntry(flipped)) << "bit flipped at " << at;
    }
}

class JournalDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ombrix-journal-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        top_ = name;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(top_, ignored);
    }
    std::string top_;
};

TEST_F(JournalDirectory, ReplacedAndEmptiedOnTheHost) {
    const std::string dir = top_ + "/journal";
    EXPECT_EQ(dos::OpenHostJournal(dir, 7, false), nullptr) << "a look makes nothing";
    EXPECT_EQ(errno, ENOENT) << "none yet, and one could be made";
    auto journal = dos::OpenHostJournal(dir, 7, true);
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(journal->Name(), dir + "/0000000000000007");
    const std::vector<std::uint8_t> first(3000, 1), second(100, 2);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(journal->Replace(first));
    ASSERT_TRUE(journal->Replace(second));
    ASSERT_TRUE(dos::OpenHostJournal(dir, 7, false)->ReadAll(read));
    EXPECT_EQ(read, second) << "a shorter entry leaves nothing of the longer one behind";
    ASSERT_TRUE(journal->Clear());
    ASSERT_TRUE(journal->ReadAll(read));
    EXPECT_TRUE(read.empty());
}

}  // namespace
}  // namespace ombrix_test
