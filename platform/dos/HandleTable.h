// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS layer's handle table: every HANDLE the layer gives out names one object here. The
// table is flat: a handle's value gives its slot, and the object's kind is checked without RTTI.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Platform.h"

namespace dos {

enum class HandleKind : std::uint8_t { File, Device, Search, Mutex };

class HandleObject {
public:
    explicit HandleObject(HandleKind kind) : kind_(kind) {}
    virtual ~HandleObject() = default;
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    HandleKind Kind() const { return kind_; }

private:
    HandleKind kind_;
};

// A handle to the object; objects that stand for one open of something (a volume device) may be
// behind many handles at once.
plat::HANDLE AddHandle(std::shared_ptr<HandleObject> object);
// The object behind a handle, or nullptr for a handle that is not open.
HandleObject* LookupHandle(plat::HANDLE handle);
// The object behind a handle when it is of kind T::kKind, else nullptr.
template <typename T>
T* LookupHandleAs(plat::HANDLE handle) {
    HandleObject* object = LookupHandle(handle);
    return object != nullptr && object->Kind() == T::kKind ? static_cast<T*>(object) : nullptr;
}
// Removes the handle, destroying the object when no other handle holds it; false when the handle
// was not open.
bool RemoveHandle(plat::HANDLE handle);

}  // namespace dos
