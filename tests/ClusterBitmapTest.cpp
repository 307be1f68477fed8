// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster bitmap every backend shares: marks across byte boundaries, the whole-byte path of
// the test, and the volume's edges, judged against a bit-by-bit model.
#include <gtest/gtest.h>

#include <vector>

#include "platform/dos/volumes/ClusterBitmap.h"

namespace ombrix_test {
namespace {

TEST(ClusterBitmapTest, MarksAndTestsAgreeWithABitByBitModel) {
    struct Case {
        const char* what;
        std::int64_t first, count;
    };
    const Case cases[] = {
        {"inside one byte", 2, 3},       {"across one boundary", 6, 4},   {"whole bytes", 8, 16},
        {"ragged both ends", 5, 30},     {"a single cluster", 39, 1},     {"nothing", 12, 0},
        {"from cluster 0", 0, 17},
    };
    for (const Case& c : cases) {
        for (bool inUse : {true, false}) {
            std::vector<std::uint8_t> bits(6, inUse ? 0x00 : 0xFF);
            dos::MarkClusterBits(bits.data(), c.first, c.count, inUse);
            for (std::int64_t k = 0; k < 48; ++k) {
                const bool set = (bits[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1;
                const bool inside = k >= c.first && k < c.first + c.count;
                EXPECT_EQ(set, inside == inUse) << c.what << ", cluster " << k;
            }
            EXPECT_TRUE(dos::ClusterBitsAre(bits.data(), c.first, c.count, inUse)) << c.what;
            EXPECT_FALSE(dos::ClusterBitsAre(bits.data(), c.first, c.count + 1, inUse)) << c.what << ": one past";
            if (c.first > 0) {
                EXPECT_FALSE(dos::ClusterBitsAre(bits.data(), c.first - 1, c.count + 1, inUse)) << c.what << ": one before";
            }
        }
    }
}

TEST(ClusterBitmapTest, TheVolumesEdges) {
    dos::ClusterBitmap bitmap(13);
    EXPECT_EQ(bitmap.Bytes(), (std::vector<std::uint8_t>{0x00, 0xE0})) << "bits past the end read as in use";
    EXPECT_EQ(dos::ClusterBitmap(13, false).Bytes(), (std::vector<std::uint8_t>{0x00, 0x00}));
    bitmap.Mark(10, 10, true);
    EXPECT_EQ(bitmap.Bytes(), (std::vector<std::uint8_t>{0x00, 0xFC})) << "a mark is cut at the end";
    EXPECT_TRUE(bitmap.AllMarked(0, 10, false));
    EXPECT_FALSE(bitmap.AllMarked(0, 11, false));
    EXPECT_TRUE(bitmap.AllMarked(10, 3, true));
    EXPECT_FALSE(bitmap.AllMarked(10, 4, true)) << "past the end is not on the volume";
    EXPECT_FALSE(bitmap.AllMarked(-1, 2, false));
    EXPECT_TRUE(bitmap.IsUsed(-1));
    EXPECT_TRUE(bitmap.IsUsed(13));
    EXPECT_FALSE(bitmap.IsUsed(9));
}

}  // namespace
}  // namespace ombrix_test
