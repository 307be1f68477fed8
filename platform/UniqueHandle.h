// SPDX-License-Identifier: GPL-2.0-or-later
// One owner for whatever is opened and must be closed on every way out: a handle, a search, a
// lock's ownership, a descriptor, a library object. Its traits name the value that owns nothing
// and how to close one.
#pragma once

#include <utility>

#include "platform/Platform.h"

namespace plat {

template <typename Traits>
class UniqueHandle {
public:
    using Value = typename Traits::Value;

    UniqueHandle() = default;
    explicit UniqueHandle(Value value) : value_(value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Value Get() const { return value_; }
    explicit operator bool() const { return value_ != Traits::Invalid(); }
    // Gives the value up without closing it.
    Value Release() { return std::exchange(value_, Traits::Invalid()); }
    // Closes what is held (if anything) and holds value instead.
    void Reset(Value value = Traits::Invalid()) {
        Value old = std::exchange(value_, value);
        if (old != Traits::Invalid()) Traits::Close(old);
    }

private:
    Value value_ = Traits::Invalid();
};

struct HandleTraits {
    using Value = HANDLE;
    static Value Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Value handle) { CloseHandle(handle); }
};

struct SearchTraits {
    using Value = HANDLE;
    static Value Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Value search) { FindClose(search); }
};

// Ownership of a mutex taken at its creation; the mutex itself stays open.
struct MutexOwnershipTraits {
    using Value = HANDLE;
    static Value Invalid() { return nullptr; }
    static void Close(Value mutex) { ReleaseMutex(mutex); }
};

using OwnedHandle = UniqueHandle<HandleTraits>;
using OwnedSearch = UniqueHandle<SearchTraits>;
using MutexOwnership = UniqueHandle<MutexOwnershipTraits>;

}  // namespace plat
