// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/RunRemap.h"

#include <algorithm>

namespace dos {

namespace {

// Adds a run to the end of runs, dropping empty ones; the last run grows instead when both are
// holes or the new run starts at the LCN where the last ends, so {100,4} then {104,3} gives
// {100,7}.
void Append(std::vector<ClusterRun>& runs, ClusterRun run) {
    if (run.length <= 0) return;
    if (!runs.empty()) {
        ClusterRun& last = runs.back();
        const bool holes = last.lcn < 0 && run.lcn < 0;
        const bool continues = last.lcn >= 0 && run.lcn >= 0 && last.lcn + last.length == run.lcn;
        if (holes || continues) {
            last.length += run.length;
            return;
        }
    }
    runs.push_back(run);
}

}  // namespace

std::vector<ClusterRun> RemapRuns(const std::vector<ClusterRun>& runs, std::int64_t vcn, std::int64_t end,
                                  std::int64_t lcn, std::vector<MovedPiece>& moved) {
    std::vector<ClusterRun> out;
    // One run split around the range becomes at most three, hence two more.
    out.reserve(runs.size() + 2);
    std::int64_t target = lcn;
    std::int64_t cursor = 0;
    // The runs before the range and after it are taken over as they are; only the runs it meets,
    // and the first after it, can change or join their neighbours.
    std::size_t first = 0;
    while (first < runs.size() && cursor + runs[first].length <= vcn) cursor += runs[first++].length;
    out.assign(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(first));
    std::size_t next = first;
    for (; next < runs.size() && cursor < end; ++next) {
        const ClusterRun& run = runs[next];
        const std::int64_t runEnd = cursor + run.length;
        const std::int64_t cutFrom = std::max(cursor, vcn);
        const std::int64_t cutTo = std::min(runEnd, end);
        // Holes and runs the range does not reach are kept unchanged, though Append may join them
        // to a moved neighbour.
        if (cutFrom >= cutTo || run.lcn < 0) {
            Append(out, run);
        } else {
            auto piece = [&](std::int64_t from, std::int64_t to) {
                return ClusterRun{run.lcn + (from - cursor), to - from};
            };
            // A run {200,10} at VCN 0, moved for [3,6) to LCN 500, becomes {200,3}, {500,3} and
            // {206,4}, and moved gets {203,500,3,3}.
            Append(out, piece(cursor, cutFrom));
            const ClusterRun inside = piece(cutFrom, cutTo);
            moved.push_back({inside.lcn, target, inside.length, cutFrom});
            Append(out, ClusterRun{target, inside.length});
            target += inside.length;
            Append(out, piece(cutTo, runEnd));
        }
        cursor = runEnd;
    }
    // Passed through Append so it can join the last moved piece if it continues it.
    if (next < runs.size()) Append(out, runs[next++]);
    out.insert(out.end(), runs.begin() + static_cast<std::ptrdiff_t>(next), runs.end());
    return out;
}

}  // namespace dos
