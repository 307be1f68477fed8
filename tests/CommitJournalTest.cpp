// SPDX-License-Identifier: GPL-2.0-or-later
// The commit journal's entries: read back as written; told apart when a power loss cut the write
// short (no volume write followed it: nothing to do) from when the bytes changed afterwards (kept
// and said, never taken for an entry nor thrown away). The host file: nothing made until the
// first entry, then replaced and emptied durably. (A prefix that cannot take a journal is tried
// for real, as another user, in readonly_states_test.sh.)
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

using dos::EntryState;

// Builds one entry shared by every test. It has two records, 70 and 71, each with 1024 new bytes.
// It has one witness, 64, which carries hashes but no new bytes. It also carries two moves and
// matching claimed and freed runs, so each list the encoder writes has something in it.
dos::JournalEntry SampleEntry() {
    dos::JournalEntry entry;
    entry.volume = {0x1234abcd5678ef00ULL, 262144, 4096, 1024, 4, 131071};
    entry.device = "file-abcdef-1234-0";
    for (std::uint64_t number : {70u, 71u}) {
        dos::JournaledRecord record;
        record.number = number;
        // For record 70 the first piece is at 40960 + 2048 = 43008, since 70 % 4 is 2, and for
        // record 71 it is at 44032. The two 512-byte pieces add up to 1024, the length of `after`.
        record.pieces = {{4096 * 10 + 1024 * static_cast<std::int64_t>(number % 4), 512}, {4096 * 20, 512}};
        const std::vector<std::uint8_t> before(1024, static_cast<std::uint8_t>(number));
        // `before` keeps only the sector hashes of the old bytes (a fill of the record number),
        // while `after` keeps the new bytes themselves, filled with number + 1.
        record.before = dos::SectorHashes(before.data(), before.size());
        record.after.assign(1024, static_cast<std::uint8_t>(number + 1));
        entry.records.push_back(record);
    }
    dos::JournaledRecord base;
    base.number = 64;
    base.pieces = {{4096 * 16, 1024}};
    const std::vector<std::uint8_t> bytes(1024, 0x5a);
    base.before = dos::SectorHashes(bytes.data(), bytes.size());
    // A witness is a record with `before` hashes only. The round trip checks that its `after`
    // comes back empty.
    entry.witnesses.push_back(base);
    // The freed runs repeat each move's second and fourth values (100/3 and 9000/13). The claimed
    // run of 16 at 5000 covers both targets, 5000 + 3 and 5003 + 13 = 5016.
    entry.moves = {{70, 100, 5000, 3}, {71, 9000, 5003, 13}};
    entry.claimed = {{5000, 16}, {6000, 1}};
    entry.freed = {{100, 3}, {9000, 13}};
    return entry;
}

// Copies the k-th 512-byte sector. Nothing checks the bounds, so the caller must keep (k + 1) *
// 512 within the buffer.
std::vector<std::uint8_t> Sector(const std::vector<std::uint8_t>& bytes, std::size_t k) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(k * 512), bytes.begin() + static_cast<std::ptrdiff_t>(k * 512 + 512)};
}

TEST(CommitJournalTest, AnEntryReadsBackAsWritten) {
    const dos::JournalEntry entry = SampleEntry();
    // The second argument of `EncodeEntry` is what sets two encodings of the same entry apart: 7
    // here, and 8 for "another entry" in the cut-short test.
    const dos::DecodedEntry decoded = dos::DecodeEntry(dos::EncodeEntry(entry, 7));
    ASSERT_EQ(decoded.state, EntryState::Whole);
    EXPECT_FALSE(decoded.firstFormat);
    const dos::JournalEntry& back = decoded.entry;
    EXPECT_EQ(back.volume, entry.volume);
    EXPECT_EQ(back.device, entry.device);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[1].number, 71u);
    EXPECT_EQ(back.records[1].pieces, entry.records[1].pieces);
    EXPECT_EQ(back.records[1].before, entry.records[1].before);
    EXPECT_EQ(back.records[1].after, entry.records[1].after);
    ASSERT_EQ(back.witnesses.size(), 1u);
    EXPECT_EQ(back.witnesses[0].before, entry.witnesses[0].before);
    EXPECT_TRUE(back.witnesses[0].after.empty());
    EXPECT_EQ(back.moves, entry.moves);
    EXPECT_EQ(back.claimed, entry.claimed);
    EXPECT_EQ(back.freed, entry.freed);
    // No bytes at all decode as `Empty`, a state of its own apart from `CutShort` and `Damaged`.
    EXPECT_EQ(dos::DecodeEntry({}).state, EntryState::Empty);
}

// A mapping that grew: each record's phase and copy, the MFT records taken and the blocks written
// come back; an entry without them keeps the layout earlier versions read.
TEST(CommitJournalTest, AGrowingMappingReadsBackAsWritten) {
    dos::JournalEntry entry = SampleEntry();
    entry.records[0].phase = 1;
    entry.records[1].phase = 2;
    entry.records[1].mirror = true;
    entry.takenRecords = {140, 141};
    entry.blocks = {{7000, 1, {1, 2, 3, 4, 5, 6, 7, 8}}};
    // The phases, the mirror flag, the taken records and the blocks are all set, so the encoder
    // has to write the growing-mapping fields.
    const std::vector<std::uint8_t> bytes = dos::EncodeEntry(entry, 7);
    const dos::DecodedEntry decoded = dos::DecodeEntry(bytes);
    ASSERT_EQ(decoded.state, EntryState::Whole);
    ASSERT_EQ(decoded.entry.records.size(), 2u);
    EXPECT_EQ(decoded.entry.records[0].phase, 1);
    EXPECT_FALSE(decoded.entry.records[0].mirror);
    EXPECT_EQ(decoded.entry.records[1].phase, 2);
    EXPECT_TRUE(decoded.entry.records[1].mirror);
    EXPECT_EQ(decoded.entry.takenRecords, entry.takenRecords);
    EXPECT_EQ(decoded.entry.blocks, entry.blocks);
    // An entry with none of those fields set comes back with every record at `kLastPhase` and no
    // taken records.
    const dos::DecodedEntry plainBack = dos::DecodeEntry(dos::EncodeEntry(SampleEntry(), 7));
    ASSERT_EQ(plainBack.state, EntryState::Whole);
    EXPECT_EQ(plainBack.entry.records[0].phase, dos::JournaledRecord::kLastPhase);
    EXPECT_TRUE(plainBack.entry.takenRecords.empty());
}

// What a power loss can leave of the write (sectors written whole or not at all, the file no
// longer than the write got), and what only a change afterwards can.
TEST(CommitJournalTest, AWriteCutShortIsToldFromDamage) {
    const std::vector<std::uint8_t> whole = dos::EncodeEntry(SampleEntry(), 7);
    const std::vector<std::uint8_t> other = dos::EncodeEntry(SampleEntry(), 8);
    // The test treats the encoding as a run of 512-byte sectors. Requiring at least 6 keeps the
    // chosen sectors 0, 1, sectors / 2 and sectors - 1 apart.
    const std::size_t sectors = whole.size() / 512;
    ASSERT_GE(sectors, 6u);
    struct Case {
        std::string what;
        std::vector<std::uint8_t> bytes;
        EntryState state;
    };
    std::vector<Case> cases;
    // Each case is a prefix of the write, including one that ends mid-sector at 700 and one a
    // whole sector short. A file that stops early is what a power loss leaves, so each is
    // `CutShort`.
    for (std::size_t length : {std::size_t{1}, std::size_t{512}, std::size_t{700}, whole.size() / 2, whole.size() - 512}) {
        cases.push_back({"cut at " + std::to_string(length), {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)},
                         EntryState::CutShort});
    }
    // A zeroed sector stands for a sector never written. A sector taken from the encoding with 8
    // stands for one still holding an earlier entry. Both can follow a power loss, so both must
    // read as `CutShort`.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, sectors / 2, sectors - 1}) {
        std::vector<std::uint8_t> zeroed = whole;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(k * 512), zeroed.begin() + static_cast<std::ptrdiff_t>(k * 512 + 512), 0);
        cases.push_back({"sector " + std::to_string(k) + " not written", zeroed, EntryState::CutShort});
        std::vector<std::uint8_t> stale = whole;
        const std::vector<std::uint8_t> sector = Sector(other, k);
        std::copy(sector.begin(), sector.end(), stale.begin() + static_cast<std::ptrdiff_t>(k * 512));
        cases.push_back({"sector " + std::to_string(k) + " of another entry", stale, EntryState::CutShort});
    }
    // A single bit changed inside a sector, whether at the start, in the middle or on the last
    // byte, is something no cut-short write produces. Each such case must be `Damaged`.
    for (std::size_t at : {std::size_t{3}, std::size_t{9}, std::size_t{511}, whole.size() / 2 + 100, whole.size() - 1}) {
        std::vector<std::uint8_t> flipped = whole;
        flipped[at] ^= 0x10;
        cases.push_back({"a bit flipped at " + std::to_string(at), flipped, EntryState::Damaged});
    }
    // When a flipped bit and an unwritten last sector come together, `Damaged` wins over
    // `CutShort`.
    std::vector<std::uint8_t> both = whole;
    both[100] ^= 1;
    std::fill(both.end() - 512, both.end(), 0);
    cases.push_back({"a bit flipped, and the last sector not written", both, EntryState::Damaged});
    // Bytes that were never a journal are reported as `Damaged`, not as a cut write, so they are
    // kept rather than dropped.
    cases.push_back({"not a journal at all", std::vector<std::uint8_t>(3000, 'x'), EntryState::Damaged});
    for (const Case& c : cases) EXPECT_EQ(dos::DecodeEntry(c.bytes).state, c.state) << c.what;
}

// An entry as the earlier version wrote it: no sectors, one FNV-1a checksum over the whole.
std::vector<std::uint8_t> FirstFormat(const dos::JournalEntry& entry) {
    // Writes every field as 8 bytes, least significant byte first, in this order: magic, a length
    // slot, serial, records, claimed runs, freed runs, and finally the checksum.
    std::vector<std::uint8_t> out;
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string magic = "OMBRXJN1";
    out.assign(magic.begin(), magic.end());
    u64(0);
    u64(entry.volume.serial);
    u64(entry.records.size());
    for (const dos::JournaledRecord& r : entry.records) {
        u64(r.number);
        u64(r.after.size());
        u64(r.pieces.size());
        for (const auto& [offset, length] : r.pieces) {
            u64(static_cast<std::uint64_t>(offset));
            u64(static_cast<std::uint64_t>(length));
        }
        // Rebuilds the old bytes as the same number-filled 1024 bytes that `SampleEntry` hashed,
        // so the decoder's hashes of them equal `SampleEntry().records[i].before`.
        const std::vector<std::uint8_t> before(r.after.size(), static_cast<std::uint8_t>(r.number));
        out.insert(out.end(), before.begin(), before.end());
        out.insert(out.end(), r.after.begin(), r.after.end());
    }
    for (const auto* runs : {&entry.claimed, &entry.freed}) {
        u64(runs->size());
        for (const dos::ClusterRun& run : *runs) {
            u64(static_cast<std::uint64_t>(run.lcn));
            u64(static_cast<std::uint64_t>(run.length));
        }
    }
    // The length counts the 8-byte checksum still to come. It is patched into bytes 8 to 15, just
    // after the magic, before hashing, so the checksum covers it too.
    const std::uint64_t length = out.size() + 8;
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : out) hash = (hash ^ b) * 0x100000001b3ULL;
    u64(hash);
    return out;
}

TEST(CommitJournalTest, AnEntryOfTheEarlierVersionIsReadAsSuch) {
    const std::vector<std::uint8_t> bytes = FirstFormat(SampleEntry());
    const dos::DecodedEntry decoded = dos::DecodeEntry(bytes);
    ASSERT_EQ(decoded.state, EntryState::Whole);
    EXPECT_TRUE(decoded.firstFormat);
    EXPECT_EQ(decoded.entry.volume.serial, SampleEntry().volume.serial);
    EXPECT_EQ(decoded.entry.volume.clusters, 0) << "that version recorded the serial number only";
    ASSERT_EQ(decoded.entry.records.size(), 2u);
    EXPECT_EQ(decoded.entry.records[0].before, SampleEntry().records[0].before) << "its bytes before, known again by their hashes";
    EXPECT_EQ(decoded.entry.records[0].after, SampleEntry().records[0].after);
    // Dropping the last 9 bytes removes the whole checksum and one byte more. The earlier layout
    // is likewise told as `CutShort`, not `Damaged`.
    EXPECT_EQ(dos::DecodeEntry({bytes.begin(), bytes.end() - 9}).state, EntryState::CutShort);
}

// Gives each test its own directory. `mkdtemp` replaces the `XXXXXX` in place, and `TearDown`
// removes the whole tree, ignoring errors.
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

TEST_F(JournalDirectory, NothingIsMadeUntilTheFirstEntryThenItIsReplacedAndEmptied) {
    const std::string dir = top_ + "/journal";
    // The journal's name is the number zero-padded to 16 digits, then a dash, then the device
    // name.
    const std::string name = dos::JournalName(7, "file-1-2-0");
    EXPECT_EQ(name, "0000000000000007-file-1-2-0");
    auto journal = dos::OpenHostJournal(dir, name);
    EXPECT_EQ(journal->Name(), dir + "/" + name);
    // `read` starts non-empty, so the check below shows that `ReadAll` on a journal with no file
    // empties the vector rather than leaving it alone.
    std::vector<std::uint8_t> read{1};
    EXPECT_TRUE(journal->Writable());
    ASSERT_TRUE(journal->ReadAll(read));
    EXPECT_TRUE(read.empty());
    ASSERT_TRUE(journal->Clear());
    EXPECT_FALSE(std::filesystem::exists(dir)) << "a run that commits nothing makes nothing";
    const std::vector<std::uint8_t> first(3000, 1), second(100, 2);
    ASSERT_TRUE(journal->Replace(first));
    ASSERT_TRUE(journal->Replace(second));
    // A second `OpenHostJournal` reads what is on disk, not anything held by the first object.
    ASSERT_TRUE(dos::OpenHostJournal(dir, name)->ReadAll(read));
    EXPECT_EQ(read, second) << "a shorter entry leaves nothing of the longer one behind";
    ASSERT_TRUE(journal->Clear());
    ASSERT_TRUE(journal->ReadAll(read));
    EXPECT_TRUE(read.empty());
}

}  // namespace
}  // namespace ombrix_test
