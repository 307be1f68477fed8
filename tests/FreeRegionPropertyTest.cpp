// SPDX-License-Identifier: GPL-2.0-or-later
// The word-at-a-time free-region search gives the same answer as a plain bit-by-bit scan, on
// random bitmaps, across chunk boundaries, for every Needed that can make a difference.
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

class FreeRegionPropertyTest : public FrontEndTest {};

TEST_F(FreeRegionPropertyTest, MatchesBitByBitScan) {
    std::mt19937_64 random(20261211);
    const std::int64_t sizes[] = {1, 7, 63, 64, 65, 200, 4099, 1048576, 1048576 + 1, 2 * 1048576 + 333};
    for (std::int64_t clusters : sizes) {
        for (int round = 0; round < 3; ++round) {
            auto volume = MountMemory('M', clusters);
            volume->AddFile("anchor", {});
            // Alternating used and free runs, mostly short, some long; first bit either way.
            bool used = random() % 2 == 0;
            for (std::int64_t lcn = 0; lcn < clusters;) {
                std::int64_t length = random() % 10 == 0 ? 1 + random() % 3000 : 1 + random() % 90;
                if (used) volume->MarkUsed(lcn, length);
                lcn += length;
                used = !used;
            }
            if (clusters > 1048576) volume->MarkFree(1048576 - 50, 100);  // a run across the boundary
            if (clusters > 2 * 1048576) volume->MarkFree(1048576 - 10, 1048576 + 20);  // one over a whole chunk
            auto runs = FreeRunsBitByBit(*volume);
            std::set<std::int64_t> needs{1, 2, 63, 64, 65};
            for (const auto& run : runs) {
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
                if (expected == nullptr) {
                    ASSERT_EQ(result, -1) << clusters << " needed " << needed;
                } else {
                    ASSERT_EQ(result, expected->length) << clusters << " needed " << needed;
                    ASSERT_EQ(start, expected->start) << clusters << " needed " << needed;
                    ASSERT_EQ(length, expected->length);
                }
            }
            plat::CloseHandle(file);
            plat::CloseHandle(vol);
        }
    }
}

}  // namespace
}  // namespace ombrix_test
