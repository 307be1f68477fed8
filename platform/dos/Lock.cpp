// SPDX-License-Identifier: GPL-2.0-or-later
// The named mutex on Linux: an abstract-namespace Unix socket bound to the name. Binding tells
// whether the name exists; the kernel drops the name when the last holder ends, however it ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "platform/dos/HandleTable.h"
#include "platform/dos/UniqueFd.h"

namespace {

std::string objectNamespace;

struct MutexObject : dos::HandleObject {
    static constexpr dos::HandleKind kKind = dos::HandleKind::Mutex;
    MutexObject() : HandleObject(kKind) {}
    dos::UniqueFd socket;
};

}  // namespace

namespace dos {
void SetObjectNamespace(const std::string& prefix) { objectNamespace = prefix; }
}  // namespace dos

namespace plat {

HANDLE CreateMutexA(void* /*securityAttributes*/, BOOL /*initialOwner*/, const char* name) {
    auto object = std::make_shared<MutexObject>();
    DWORD error = ERROR_SUCCESS;
    if (name != nullptr && *name != '\0') {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string scoped = objectNamespace + name;
        std::size_t length = scoped.size();
        if (length + 1 > sizeof address.sun_path) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        std::memcpy(address.sun_path + 1, scoped.data(), length);  // sun_path[0] == 0: abstract namespace
        dos::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            SetLastError(dos::ErrorFromErrno(errno));
            return nullptr;
        }
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
            int err = errno;
            if (err != EADDRINUSE) {
                SetLastError(dos::ErrorFromErrno(err));
                return nullptr;
            }
            // The name exists: the handle stands for the existing object, as on Windows.
            error = ERROR_ALREADY_EXISTS;
        } else {
            object->socket = std::move(fd);
        }
    }
    HANDLE handle = dos::AddHandle(std::move(object));
    SetLastError(error);
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    if (dos::LookupHandleAs<MutexObject>(mutex) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;  // ownership ends; the name stays while the handle is open
}

}  // namespace plat
