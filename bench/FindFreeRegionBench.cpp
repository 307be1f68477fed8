// SPDX-License-Identifier: GPL-2.0-or-later
// The free-region search over a 1 TiB volume's bitmap (2^28 clusters of 4 KiB), answered chunk
// by chunk by the in-memory volume through the real request path, against a plain read of the
// same number of bytes: the machine's bound.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include "engine/DefragAPI.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "tests/doubles/MemoryVolume.h"

namespace {

constexpr std::int64_t kClusters = std::int64_t{1} << 28;
constexpr std::int64_t kNeeded = 4096;  // a 16 MiB file

// Used and free runs as a long-lived volume has them: free gaps all shorter than the file,
// except one near the end.
std::shared_ptr<dos::MemoryVolume> MakeVolume() {
    auto volume = std::make_shared<dos::MemoryVolume>(kClusters);
    volume->AddFile("anchor", {});
    std::mt19937_64 random(42);
    volume->MarkUsed(0, kClusters);
    std::int64_t lcn = 0;
    const std::int64_t fitAt = kClusters - kClusters / 64;
    while (lcn < fitAt) {
        lcn += 1 + static_cast<std::int64_t>(random() % 3000);         // used
        std::int64_t gap = 1 + static_cast<std::int64_t>(random() % 1500);  // free, too short
        if (lcn + gap < fitAt) volume->MarkFree(lcn, gap);
        lcn += gap;
    }
    volume->MarkFree(fitAt, 2 * kNeeded);
    return volume;
}

void BM_FindFreeRegion(benchmark::State& state) {
    static auto volume = MakeVolume();
    dos::MountVolume('M', volume);
    plat::HANDLE file, vol;
    if (DefragAPI::OpenFileAndVolume("M:\\anchor", file, vol) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::int64_t start = 0, length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DefragAPI::FindFreeRegion(vol, start, length, kNeeded));
    }
    // Bytes of bitmap scanned up to the end of the run found.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ((start + length) / 8));
    state.counters["first_fit_lcn"] = static_cast<double>(start);
    plat::CloseHandle(file);
    plat::CloseHandle(vol);
}
BENCHMARK(BM_FindFreeRegion)->Unit(benchmark::kMillisecond);

void BM_MemoryRead(benchmark::State& state) {
    std::vector<std::uint64_t> buffer(static_cast<std::size_t>(kClusters / 64));
    std::iota(buffer.begin(), buffer.end(), 1);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::uint64_t word : buffer) sum += word;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buffer.size() * sizeof(std::uint64_t)));
}
BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
