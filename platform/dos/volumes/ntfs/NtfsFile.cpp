// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsFile.h"

#include "platform/dos/volumes/ntfs/NtfsHandles.h"
#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

using namespace plat;

DWORD NtfsFile::Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) {
    done = 0;
    if (!inode) return ERROR_INVALID_HANDLE;
    // The unnamed $DATA attribute is opened for each read and closed by AttrHandle on return. A
    // file without one reads as access denied.
    AttrHandle na(ntfs_attr_open(inode.get(), AT_DATA, AT_UNNAMED, 0));
    if (!na) return ERROR_ACCESS_DENIED;
    s64 n = ntfs_attr_pread(na.Get(), static_cast<s64>(offset), size, buffer);
    if (n < 0) return ERROR_IO_DEVICE;
    // done takes the count the library returns, which may be less than size.
    done = static_cast<DWORD>(n);
    return 0;
}

}  // namespace dos
