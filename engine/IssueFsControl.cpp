// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the engine reaches the file system: NtFsControlFile, with a wait for a request
// that is still pending.
#include "engine/DefragAPI.h"

namespace DefragAPI {

plat::NTSTATUS IssueFsControl(plat::HANDLE handle, plat::DWORD code, void* in, plat::DWORD inLen, void* out,
                              plat::DWORD outLen) {
    plat::IO_STATUS_BLOCK iosb{};
    plat::NTSTATUS status =
        plat::NtFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, code, in, inLen, out, outLen);
    if (status == plat::STATUS_PENDING) {
        plat::WaitForSingleObject(handle, plat::INFINITE);
        status = iosb.Status;
    }
    return status;
}

}  // namespace DefragAPI
