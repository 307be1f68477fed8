// SPDX-License-Identifier: GPL-2.0-or-later
// The free-region search gives the same answer as a plain bit-by-bit scan, on random bitmaps of
// several kinds, across chunk boundaries, for every Needed that can make a difference.
#include <cstdint>
#include <random>
#include <set>

#include "TestSupport.h"
#include "engine/DefragAPI.h"

namespace ombrix_test {
namespace {

struct FreeRun {
    std::int64_t start, length;
};

// The reference: every bit looked at once, in order.
std::vector<FreeRun> FreeRunsBitByBit(const dos::MemoryVolume& volume) {
    std::vector<FreeRun> runs;
    std::int64_t start = -1;
    for (std::int64_t lcn = 0; lcn < volume.Clusters(); ++lcn) {
        if (!volume.IsUsed(lcn)) {
            if (start < 0) start = lcn;
        } else if (start >= 0) {
            runs.push_back({start, lcn - start});
            start = -1;
        }
    }
    if (start >= 0) runs.push_back({start, volume.Clusters() - start});
    return runs;
}

// How a volume's used and free runs are drawn: each run's length is 1 + random % scale, the scale
// picked at random from the kind's list.
struct Kind {
    const char* what;
    std::vector<std::int64_t> usedScales, freeScales;
};

class FreeRegionPropertyTest : public FrontEndTest {};

TEST_F(FreeRegionPropertyTest, MatchesBitByBitScan) {
    const Kind kinds[] = {
        {"short runs, some long", {90, 90, 90, 3000}, {90, 90, 90, 3000}},
        // Long free runs, few clusters in use: whole free words and groups of them, runs that
        // go on from one chunk into the next or over a whole chunk.
        {"long free runs", {1, 3, 70}, {64, 300, 5000, 70000, 1500000}},
        {"sparse free runs", {200000}, {10, 1000, 10000}},
    };
    // Sizes around a word, a byte, a chunk; the last chunk partly examined.
    const std::int64_t sizes[] = {1, 7, 63, 64, 65, 200, 4099, 1048576, 1048576 + 1, 2 * 1048576 + 333};
    // Around the lengths from which a run must hold 1, 2, 4 ... 64 whole free words, or one fewer.
    std::set<std::int64_t> fixedNeeds{1, 2, 62, 63, 64, 65, INT64_MAX};
    for (std::int64_t words = 1; words <= 64; words *= 2) {
        for (std::int64_t near : {64 * words + 62, 64 * words + 63, 64 * words + 64, 64 * words + 65}) {
            fixedNeeds.insert(near);
            fixedNeeds.insert(near - 64);
        }
    }
    std::mt19937_64 random(20261211);
    auto draw = [&](const std::vector<std::int64_t>& scales) {
        return 1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(scales[random() % scales.size()]));
    };
    for (const Kind& kind : kinds) {
        for (std::int64_t clusters : sizes) {
            for (int round = 0; round < 3; ++round) {
                auto volume = MountMemory('M', clusters);
                volume->AddFile("anchor", {});
                bool used = random() % 2 == 0;  // the first bit either way
                for (std::int64_t lcn = 0; lcn < clusters; used = !used) {
                    std::int64_t length = draw(used ? kind.usedScales : kind.freeScales);
                    if (used) volume->MarkUsed(lcn, length);
                    lcn += length;
                }
                if (clusters > 1048576) volume->MarkFree(1048576 - 50, 100);  // a run across the boundary
                if (clusters > 2 * 1048576) volume->MarkFree(1048576 - 10, 1048576 + 20);  // one over a whole chunk
                auto runs = FreeRunsBitByBit(*volume);
                // First fit changes its answer only at a run longer than every run before it.
                std::set<std::int64_t> needs = fixedNeeds;
                std::int64_t longest = 0;
                for (const auto& run : runs) {
                    if (run.length <= longest) continue;
                    longest = run.length;
                    needs.insert(run.length);
                    needs.insert(run.length + 1);
                }
                for (int extra = 0; extra < 20; ++extra) needs.insert(1 + static_cast<std::int64_t>(random() % 5000));
                plat::HANDLE file, vol;
                ASSERT_EQ(DefragAPI::OpenFileAndVolume("M:\\anchor", file, vol), 0);
                for (std::int64_t needed : needs) {
                    const FreeRun* expected = nullptr;
                    for (const auto& run : runs) {
                        if (run.length >= needed) {
                            expected = &run;
                            break;
                        }
                    }
                    std::int64_t start = -9, length = -9;
                    std::int64_t result = DefragAPI::FindFreeRegion(vol, start, length, needed);
                    const auto where = ::testing::Message() << kind.what << ", " << clusters << " clusters, round "
                                                            << round << ", needed " << needed;
                    if (expected == nullptr) {
                        ASSERT_EQ(result, -1) << where;
                        ASSERT_EQ(start, -9) << where;
                    } else {
                        ASSERT_EQ(result, expected->length) << where;
                        ASSERT_EQ(start, expected->start) << where;
                        ASSERT_EQ(length, expected->length) << where;
                    }
                }
                plat::CloseHandle(file);
                plat::CloseHandle(vol);
            }
        }
    }
}

}  // namespace
}  // namespace ombrix_test
