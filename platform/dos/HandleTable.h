// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS layer's handle table: every HANDLE the layer gives out names one object here.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace dos {

class HandleObject {
public:
    virtual ~HandleObject() = default;
};

plat::HANDLE AddHandle(std::unique_ptr<HandleObject> object);
// The object behind a handle, or nullptr for a handle that is not open.
HandleObject* LookupHandle(plat::HANDLE handle);
template <typename T>
T* LookupHandleAs(plat::HANDLE handle) {
    return dynamic_cast<T*>(LookupHandle(handle));
}
// Removes and destroys the object; false when the handle was not open.
bool RemoveHandle(plat::HANDLE handle);

}  // namespace dos
