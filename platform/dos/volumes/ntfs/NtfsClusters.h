// Clusters of a mounted NTFS volume: their marks in $Bitmap, and raw copies from one place of the
// volume to another (never through a file's attribute, which would decompress or fill holes).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dos/volumes/RunRemap.h"

struct _ntfs_volume;

namespace dos {

// Whether every cluster of [lcn, lcn + count) lies on the volume and is marked in use (inUse) or
// free (!inUse). False also when the bitmap cannot be read.
bool ClustersMarked(_ntfs_volume* vol, std::int64_t lcn, std::int64_t count, bool inUse);

// Marks the clusters of runs in use (inUse) or free in $Bitmap, with as few writes as the runs
// allow: runs close to one another share one read and one write of the bitmap. False when the
// bitmap could not be read or written.
bool MarkClusters(_ntfs_volume* vol, std::vector<ClusterRun> runs, bool inUse);

// Copies clusters through one buffer, allocated on first use and kept.
class ClusterCopier {
public:
    // False on a read or write error.
    bool Copy(_ntfs_volume* vol, std::int64_t from, std::int64_t to, std::int64_t count);

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::int64_t clusters_ = 0;  // the buffer's size in clusters
};

}  // namespace dos
