// SPDX-License-Identifier: GPL-2.0-or-later
// The free-region search over the bitmap of a volume of 1, 4 and 16 TiB (2^28, 2^30, 2^32
// clusters of 4 KiB) whose only run that fits lies at its end, answered chunk by chunk by the
// in-memory volume through the real request path. Each iteration also reads as many bytes from
// memory, the machine's bound, and copies them in pieces of a reply into a reply-sized buffer,
// which every search through bitmap requests must do before it looks at a bit; the three are
// timed side by side, so their ratios hold even when the machine is busy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "engine/DefragAPI.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "tests/doubles/MemoryVolume.h"

namespace {

constexpr std::int64_t kNeeded = 4096;  // a 16 MiB file

// Used and free stretches as a long-lived volume has them, every free one shorter than the file,
// then the one free run that fits, reaching the volume's last cluster.
std::shared_ptr<dos::MemoryVolume> MakeVolume(std::int64_t clusters) {
    auto volume = std::make_shared<dos::MemoryVolume>(clusters);
    volume->AddFile("anchor", {});
    volume->MarkUsed(0, clusters);
    std::mt19937_64 random(42);
    const std::int64_t fitAt = clusters - 2 * kNeeded;
    for (std::int64_t lcn = 0; lcn < fitAt;) {
        lcn += 1 + static_cast<std::int64_t>(random() % 3000);                    // used
        const std::int64_t gap = 1 + static_cast<std::int64_t>(random() % 1500);  // free, too short
        if (lcn + gap < fitAt) volume->MarkFree(lcn, gap);
        lcn += gap;
    }
    volume->MarkFree(fitAt, 2 * kNeeded);
    return volume;
}

// A bitmap reply: its 16-byte head and room for a chunk, placed as the engine places its own.
struct alignas(4096) Reply {
    std::uint8_t bytes[plat::kReplyHeaderSize + DefragAPI::kBitmapChunkClusters / 8];
};

// One volume at a time (the largest bitmap is 512 MiB), with a buffer of as many bytes to read.
struct Setup {
    std::int64_t clusters = 0;
    std::shared_ptr<dos::MemoryVolume> volume;
    std::vector<std::uint64_t> plain;
    std::unique_ptr<Reply> reply = std::make_unique<Reply>();
};

Setup& SetupFor(std::int64_t clusters) {
    static Setup setup;
    if (setup.clusters != clusters) {
        setup = Setup{};
        setup.clusters = clusters;
        setup.volume = MakeVolume(clusters);
        setup.plain.resize(static_cast<std::size_t>(clusters / 64));
        std::iota(setup.plain.begin(), setup.plain.end(), 1);
    }
    return setup;
}

// The bound: every word of the buffer read once, in order, into four sums that do not wait on
// each other, so that memory and not the adder sets the pace.
std::uint64_t ReadAll(const std::vector<std::uint64_t>& buffer) {
    std::uint64_t sums[4] = {};
    for (std::size_t i = 0; i + 4 <= buffer.size(); i += 4) {
        sums[0] += buffer[i];
        sums[1] += buffer[i + 1];
        sums[2] += buffer[i + 2];
        sums[3] += buffer[i + 3];
    }
    return sums[0] + sums[1] + sums[2] + sums[3];
}

// The floor of a search through bitmap requests: the buffer copied a reply at a time.
void CopyAll(const std::vector<std::uint64_t>& buffer, Reply& reply) {
    const auto* from = reinterpret_cast<const std::uint8_t*>(buffer.data());
    const std::size_t size = buffer.size() * sizeof buffer[0];
    constexpr std::size_t kPiece = DefragAPI::kBitmapChunkClusters / 8;
    for (std::size_t offset = 0; offset < size; offset += kPiece) {
        std::memcpy(reply.bytes + plat::kReplyHeaderSize, from + offset, kPiece);
        benchmark::ClobberMemory();
    }
}

void BM_FindFreeRegion(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::int64_t clusters = std::int64_t{1} << state.range(0);
    Setup& setup = SetupFor(clusters);
    dos::MountVolume('M', setup.volume);
    plat::HANDLE file, vol;
    if (DefragAPI::OpenFileAndVolume("M:\\anchor", file, vol) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::int64_t start = 0, length = 0;
    double searchSeconds = 0, readSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(DefragAPI::FindFreeRegion(vol, start, length, kNeeded));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ReadAll(setup.plain));
        const auto t2 = Clock::now();
        CopyAll(setup.plain, *setup.reply);
        const auto t3 = Clock::now();
        const double search = std::chrono::duration<double>(t1 - t0).count();
        searchSeconds += search;
        readSeconds += std::chrono::duration<double>(t2 - t1).count();
        copySeconds += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(search);
    }
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
    if (start != clusters - 2 * kNeeded || length != 2 * kNeeded) {
        state.SkipWithError("the search did not find the run at the volume's end");
        return;
    }
    // The search reads the whole bitmap, up to the run's last cluster; the plain read as much.
    const double bytes = static_cast<double>(clusters / 8) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["bitmap_MiB"] = static_cast<double>(clusters / 8) / (1 << 20);
    state.counters["search_GBps"] = bytes / searchSeconds / 1e9;
    state.counters["read_GBps"] = bytes / readSeconds / 1e9;
    state.counters["copy_GBps"] = bytes / copySeconds / 1e9;
    state.counters["of_read"] = readSeconds / searchSeconds;
    state.counters["copy_of_read"] = readSeconds / copySeconds;
}
BENCHMARK(BM_FindFreeRegion)->Arg(28)->Arg(30)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
