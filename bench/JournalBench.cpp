// SPDX-License-Identifier: GPL-2.0-or-later
// The work a commit's journal entry costs the program before it reaches the host's disk:
// encoding an entry of a full group of small files (1,024 records, each written once, with the
// pieces their moves moved), and decoding it again as the next run does. Writing and syncing the
// file are the host's, measured with the runs themselves (bench/ntfs_move_speed_bench.sh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/dos/volumes/ntfs/CommitJournal.h"

namespace {

dos::JournalEntry GroupOfSmallFiles(int files, int piecesEach) {
    dos::JournalEntry entry;
    entry.volume = {0x1234abcd5678ef00ULL, 262144, 4096, 1024, 4, 131071};
    entry.device = "file-cdffcdeeac187c02-a740d7-0";
    std::vector<std::uint8_t> bytes(1024);
    for (int i = 0; i < files; ++i) {
        dos::JournaledRecord record;
        record.number = 64 + static_cast<std::uint64_t>(i);
        record.pieces = {{(std::int64_t{16} << 20) + 1024 * std::int64_t{i}, 1024}};
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + i);
        record.before = dos::SectorHashes(bytes.data(), bytes.size());
        bytes[300] ^= 0xFF;
        record.after = bytes;
        entry.records.push_back(std::move(record));
        for (int p = 0; p < piecesEach; ++p) {
            const std::int64_t from = 20000 + 40 * std::int64_t{i} + 2 * p;
            entry.moves.push_back({64 + static_cast<std::uint64_t>(i), from, 100000 + piecesEach * std::int64_t{i} + p, 1});
            entry.freed.push_back({from, 1});
        }
    }
    entry.claimed = {{100000, std::int64_t{files} * piecesEach}};
    return entry;
}

void BM_EncodeEntry(benchmark::State& state) {
    const dos::JournalEntry entry = GroupOfSmallFiles(1024, 11);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> encoded = dos::EncodeEntry(entry, 7);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["entry_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeEntry)->Unit(benchmark::kMillisecond);

void BM_DecodeEntry(benchmark::State& state) {
    const std::vector<std::uint8_t> encoded = dos::EncodeEntry(GroupOfSmallFiles(1024, 11), 7);
    for (auto _ : state) benchmark::DoNotOptimize(dos::DecodeEntry(encoded).state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DecodeEntry)->Unit(benchmark::kMillisecond);

}  // namespace
