// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster bitmap every backend shares: marks across byte boundaries, the whole-byte path of
// the test, counts across words, and the volume's edges, judged against a bit-by-bit model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/dos/volumes/ClusterBitmap.h"
#include "platform/dos/volumes/ClusterRunSet.h"

namespace ombrix_test {
namespace {

// Checks the cluster bitmap functions and ClusterRunSet against simple models in which cluster k
// is bit k%8 of byte k/8. The first test marks ranges in a 24-byte buffer that starts at the
// opposite value and compares every bit, the ranged test and the counts. The second test checks a
// 13-cluster ClusterBitmap at its edges: tail bits, marks cut at the end, and queries off the
// volume. The third adds random disjoint runs to a ClusterRunSet and compares its total, its
// overlap queries, its runs and its marks in a window with one flag per cluster.
TEST(ClusterBitmapTest, MarksAndTestsAgreeWithABitByBitModel) {
    struct Case {
        const char* what;
        std::int64_t first, count;
    };
    const Case cases[] = {
        {"inside one byte", 2, 3},       {"across one boundary", 6, 4},   {"whole bytes", 8, 16},
        {"ragged both ends", 5, 30},     {"a single cluster", 39, 1},     {"nothing", 12, 0},
        {"from cluster 0", 0, 17},       {"a word and more", 3, 130},
    };
    for (const Case& c : cases) {
        for (bool inUse : {true, false}) {
            // Starting from the opposite value means every bit that ends up equal to inUse was set
            // by the mark: marking clusters in use starts from 0x00.
            std::vector<std::uint8_t> bits(24, inUse ? 0x00 : 0xFF);
            dos::MarkClusterBits(bits.data(), c.first, c.count, inUse);
            for (std::int64_t k = 0; k < 192; ++k) {
                const bool set = (bits[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1;
                const bool inside = k >= c.first && k < c.first + c.count;
                EXPECT_EQ(set, inside == inUse) << c.what << ", cluster " << k;
            }
            EXPECT_TRUE(dos::ClusterBitsAre(bits.data(), c.first, c.count, inUse)) << c.what;
            // Cluster first+count holds the other value, so asking one cluster further must fail;
            // with count 0, this asks about that cluster alone.
            EXPECT_FALSE(dos::ClusterBitsAre(bits.data(), c.first, c.count + 1, inUse)) << c.what << ": one past";
            if (c.first > 0) {
                EXPECT_FALSE(dos::ClusterBitsAre(bits.data(), c.first - 1, c.count + 1, inUse)) << c.what << ": one before";
            }
            // Counting all 192 clusters gives exactly count only because every cluster outside the
            // range holds the other value.
            EXPECT_EQ(dos::CountClusterBits(bits.data(), 0, 192, inUse), c.count) << c.what << ": counted";
            EXPECT_EQ(dos::CountClusterBits(bits.data(), c.first, c.count, !inUse), 0) << c.what << ": counted the other way";
        }
    }
}

TEST(ClusterBitmapTest, TheVolumesEdges) {
    dos::ClusterBitmap bitmap(13);
    // 13 clusters need two bytes; clusters 13 to 15 lie past the end and start set, which is bits
    // 5 to 7 of byte 1, giving 0xE0.
    EXPECT_EQ(bitmap.Bytes(), (std::vector<std::uint8_t>{0x00, 0xE0})) << "bits past the end read as in use";
    EXPECT_EQ(dos::ClusterBitmap(13, false).Bytes(), (std::vector<std::uint8_t>{0x00, 0x00}));
    bitmap.Mark(10, 10, true);
    // Mark(10, 10) would reach cluster 19, but only clusters 10 to 12 are on the volume: bits 2 to
    // 4 of byte 1 (0x1C) join the tail's 0xE0 to make 0xFC.
    EXPECT_EQ(bitmap.Bytes(), (std::vector<std::uint8_t>{0x00, 0xFC})) << "a mark is cut at the end";
    EXPECT_TRUE(bitmap.AllMarked(0, 10, false));
    EXPECT_FALSE(bitmap.AllMarked(0, 11, false));
    EXPECT_TRUE(bitmap.AllMarked(10, 3, true));
    // Cluster 13's bit is set in the bytes, yet the range is refused because it runs off the
    // volume.
    EXPECT_FALSE(bitmap.AllMarked(10, 4, true)) << "past the end is not on the volume";
    EXPECT_FALSE(bitmap.AllMarked(-1, 2, false));
    // Clusters off either end of the volume read as in use.
    EXPECT_TRUE(bitmap.IsUsed(-1));
    EXPECT_TRUE(bitmap.IsUsed(13));
    EXPECT_FALSE(bitmap.IsUsed(9));
}

// The set of clusters pending moves claim or leave, against a model of one flag a cluster: runs
// added at random (across its pages' edges, in any order), asked after, drawn into a window, and
// read back as runs.
TEST(ClusterRunSetTest, AgreesWithOneFlagACluster) {
    // Three times 65536 plus 777, so runs can cross multiples of 65536 and the last stretch is
    // partial.
    constexpr std::int64_t kClusters = 3 * 65536 + 777;
    std::mt19937_64 random(7);
    for (int round = 0; round < 20; ++round) {
        dos::ClusterRunSet set;
        std::vector<bool> model(kClusters, false);
        std::int64_t count = 0;
        for (int i = 0; i < 400; ++i) {
            // Every tenth run may be up to 70000 long and so can span a whole multiple of 65536;
            // the others are at most 70 long.
            const std::int64_t length = 1 + static_cast<std::int64_t>(random() % (i % 10 == 0 ? 70000 : 70));
            const std::int64_t lcn = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kClusters - length));
            // Runs that overlap earlier ones are skipped, so the set only ever gets disjoint runs
            // and count stays equal to the number of flags set in the model.
            if (std::any_of(model.begin() + lcn, model.begin() + lcn + length, [](bool b) { return b; })) continue;
            set.Add(lcn, length);
            std::fill(model.begin() + lcn, model.begin() + lcn + length, true);
            count += length;
        }
        EXPECT_EQ(set.Clusters(), count);
        for (int q = 0; q < 300; ++q) {
            const std::int64_t length = 1 + static_cast<std::int64_t>(random() % 200);
            const std::int64_t lcn = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kClusters - length));
            const bool meets = std::any_of(model.begin() + lcn, model.begin() + lcn + length, [](bool b) { return b; });
            ASSERT_EQ(set.Meets(lcn, length), meets) << "round " << round << ", [" << lcn << ", +" << length << ")";
        }
        std::vector<dos::ClusterRun> runs;
        for (std::int64_t c = 0; c < kClusters; ++c) {
            if (!model[static_cast<std::size_t>(c)]) continue;
            // The model's flags merge into maximal runs, so Runs must join runs that were added
            // separately but touch.
            if (!runs.empty() && runs.back().lcn + runs.back().length == c) {
                ++runs.back().length;
            } else {
                runs.push_back({c, 1});
            }
        }
        EXPECT_EQ(set.Runs(), runs) << "round " << round;
        // The window starts below 70000 and covers 100000 to 100063 clusters, so it stays inside
        // the volume and its last byte may be only partly used.
        const std::int64_t first = static_cast<std::int64_t>(random() % 70000), window = 100000 + static_cast<std::int64_t>(random() % 64);
        for (const bool inUse : {true, false}) {
            std::vector<std::uint8_t> bits(static_cast<std::size_t>((window + 7) / 8), inUse ? 0x00 : 0xFF);
            // The buffer starts at the opposite value, so a bit equal to inUse afterwards means
            // MarkIn found that cluster in the set, and any other bit was left alone.
            set.MarkIn(first, window, bits.data(), inUse);
            for (std::int64_t k = 0; k < window; ++k) {
                const bool bit = ((bits[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1) != 0;
                ASSERT_EQ(bit, model[static_cast<std::size_t>(first + k)] == inUse) << "round " << round << ", cluster " << first + k;
            }
        }
    }
    dos::ClusterRunSet empty;
    // An empty set meets nothing, even for a query that spans every cluster.
    EXPECT_FALSE(empty.Meets(0, kClusters));
    EXPECT_TRUE(empty.Runs().empty());
}

}  // namespace
}  // namespace ombrix_test
