// The marks of a mounted NTFS volume's clusters in $Bitmap.
#pragma once

#include <cstdint>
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

}  // namespace dos
