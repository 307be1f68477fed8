// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ClusterRunSet.h"

#include <algorithm>

#include "platform/dos/volumes/ClusterBitmap.h"

namespace dos {

// The key is lcn rounded down to a multiple of kPageClusters; for example, lcn 70000 lives in the
// page keyed 65536. This is const yet may insert, which is why pages_ is mutable.
std::uint64_t* ClusterRunSet::Page(std::int64_t lcn, bool create) const {
    const std::int64_t first = lcn / kPageClusters * kPageClusters;
    auto it = pages_.find(first);
    if (it != pages_.end()) return it->second.get();
    if (!create) return nullptr;
    // The trailing () zero-fills the new page, so it starts with no clusters set.
    std::unique_ptr<std::uint64_t[]> page(new std::uint64_t[kPageWords]());
    return pages_.emplace(first, std::move(page)).first->second.get();
}

// Runs with a negative start or a non-positive length are ignored. clusters_ grows by length
// without checking overlap, so it stays exact only for runs that meet none of the set.
void ClusterRunSet::Add(std::int64_t lcn, std::int64_t length) {
    if (length <= 0 || lcn < 0) return;
    clusters_ += length;
    for (std::int64_t c = lcn, end = lcn + length; c < end;) {
        std::uint64_t* page = Page(c, true);
        const std::int64_t within = c % kPageClusters;
        // Splits the run at page boundaries. For example, lcn 65530 with length 10 sets 6 bits in
        // page 0, then 4 in page 65536.
        const std::int64_t n = std::min(end - c, kPageClusters - within);
        MarkClusterBits(reinterpret_cast<std::uint8_t*>(page), within, n, true);
        c += n;
    }
}

template <typename Visit>
void ClusterRunSet::ForEachRun(std::int64_t first, std::int64_t end, Visit visit) const {
    // Steps back from upper_bound to start at the page holding first, if one exists.
    auto it = pages_.upper_bound(first);
    if (it != pages_.begin()) --it;
    std::int64_t open = -1;  // where the run being read began, across words and pages
    std::int64_t last = -1;  // the cluster after the last set bit seen
    for (; it != pages_.end() && it->first < end; ++it) {
        const std::uint64_t* words = it->second.get();
        const std::int64_t from = std::max(first, it->first), to = std::min(end, it->first + kPageClusters);
        for (std::int64_t c = from; c < to;) {
            const std::int64_t w = (c - it->first) / 64;
            std::uint64_t word = words[w];
            const std::int64_t base = it->first + w * 64;
            // Drops bits below c and at or past to. In the second mask, to - base is 1 to 63, so
            // the shift stays defined.
            if (c > base) word &= ~std::uint64_t{0} << (c - base);
            if (to < base + 64) word &= (std::uint64_t{1} << (to - base)) - 1;
            while (word != 0) {
                const int bit = __builtin_ctzll(word);
                // The lowest set bit of ones is the first clear bit after the run; zero means the
                // run reaches bit 63. For example, word 0b0111000 gives bit 3 and length 3, the
                // run [3, 6).
                const std::uint64_t ones = ~word >> bit;  // the run of set bits from bit on
                const int length = ones == 0 ? 64 - bit : __builtin_ctzll(ones);
                const std::int64_t runFrom = base + bit, runTo = runFrom + length;
                // A run starting exactly where the last ended extends the open run, even across
                // words or pages. Otherwise the open run is reported first.
                if (open >= 0 && runFrom != last) {
                    visit(open, last);
                    open = -1;
                }
                if (open < 0) open = runFrom;
                last = runTo;
                // Clears the run just read. The length-64 case (bit 0, all set) avoids a shift by
                // 64.
                word = length == 64 ? 0 : word & ~(((std::uint64_t{1} << length) - 1) << bit);
            }
            c = base + 64;
        }
    }
    // The run still open at the end has not been reported yet.
    if (open >= 0) visit(open, last);
}

bool ClusterRunSet::Meets(std::int64_t lcn, std::int64_t count) const {
    // An empty set or a non-positive count never meets anything.
    if (count <= 0 || clusters_ == 0) return false;
    for (std::int64_t c = lcn, end = lcn + count; c < end;) {
        const std::int64_t within = ((c % kPageClusters) + kPageClusters) % kPageClusters;
        const std::int64_t n = std::min(end - c, kPageClusters - within);
        // A page that was never made holds no set bits, so its stretch is skipped without a lookup
        // of bits.
        if (const std::uint64_t* page = Page(c, false);
            page != nullptr && !ClusterBitsAre(reinterpret_cast<const std::uint8_t*>(page), within, n, false)) {
            return true;
        }
        c += n;
    }
    return false;
}

void ClusterRunSet::MarkIn(std::int64_t first, std::int64_t count, std::uint8_t* bits, bool inUse) const {
    // Bits are indexed from first: a set run [from, to) lands at bit from - first.
    ForEachRun(first, first + count, [&](std::int64_t from, std::int64_t to) { MarkClusterBits(bits, from - first, to - from, inUse); });
}

// at is the next cluster of the given run not yet accounted for. Each gap before a set run is
// kept. For example, run {100, 10} with 103 and 104 in the set gives {100, 3} and {105, 5}.
std::vector<ClusterRun> ClusterRunSet::Outside(const std::vector<ClusterRun>& runs) const {
    std::vector<ClusterRun> out;
    for (const ClusterRun& run : runs) {
        std::int64_t at = run.lcn;
        ForEachRun(run.lcn, run.lcn + run.length, [&](std::int64_t from, std::int64_t to) {
            if (from > at) out.push_back({at, from - at});
            at = to;
        });
        if (at < run.lcn + run.length) out.push_back({at, run.lcn + run.length - at});
    }
    return out;
}

std::vector<ClusterRun> ClusterRunSet::Runs() const {
    std::vector<ClusterRun> out;
    // An empty set gives no runs. Otherwise the scan spans from the first page to the end of the
    // last.
    if (pages_.empty()) return out;
    ForEachRun(pages_.begin()->first, pages_.rbegin()->first + kPageClusters,
               [&](std::int64_t from, std::int64_t to) { out.push_back({from, to - from}); });
    return out;
}

}  // namespace dos
