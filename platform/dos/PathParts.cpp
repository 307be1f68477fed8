// SPDX-License-Identifier: GPL-2.0-or-later
// A path's components taken apart and put together again: one way for the namespace, the
// backends and the tests' volumes.
#include "platform/dos/Dos.h"

namespace dos {

VolumePath SplitComponents(std::string_view text) {
    VolumePath parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !IsSeparator(text[i])) continue;
        if (i > start) parts.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

std::string Join(const VolumePath& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('\\');
        out += parts[i];
    }
    return out;
}

}  // namespace dos
