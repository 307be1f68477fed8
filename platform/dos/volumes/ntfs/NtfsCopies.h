// SPDX-License-Identifier: GPL-2.0-or-later
// Copies of clusters from one place of the volume to another, made raw (never through a file's
// attribute, which would decompress or fill holes). Large pieces are copied at once; small ones
// wait and are made in batches: the pieces bound for consecutive clusters are copied together,
// so that a file of many small fragments costs one transfer instead of one for each fragment.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"
#include "platform/dos/volumes/ntfs/NtfsMount.h"

namespace dos {

class ClusterCopies {
public:
    // Copies count clusters from from to to now, or adds them to the batch. False on an error.
    bool Copy(NtfsMount& mount, std::int64_t from, std::int64_t to, std::int64_t count);
    // Makes every copy waiting in the batch. False on an error.
    bool Flush(NtfsMount& mount);
    // Forgets the copies waiting (their moves are dropped).
    void Drop() {
        pieces_.clear();
        clusters_ = 0;
    }

private:
    std::vector<MovedPiece> pieces_;
    std::int64_t clusters_ = 0;
    std::vector<ClusterRun> sources_;
};

}  // namespace dos
