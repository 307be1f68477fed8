// SPDX-License-Identifier: GPL-2.0-or-later
// A Linux file descriptor owned as the layer owns every handle: closed once, on every way out.
#pragma once

#include <unistd.h>

#include "platform/UniqueHandle.h"

namespace dos {

struct FdTraits {
    using Value = int;
    static Value Invalid() { return -1; }
    static void Close(Value fd) { ::close(fd); }
};

using UniqueFd = plat::UniqueHandle<FdTraits>;

}  // namespace dos
