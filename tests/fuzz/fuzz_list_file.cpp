// SPDX-License-Identifier: GPL-2.0-or-later
// The list file's content split into masks. Lines never hold a line end or a NUL, the content
// after a NUL is ignored, and joining the lines again with LF gives back the content up to the
// NUL with every line end made LF (a final line end adds no line).
#include <cstdint>
#include <string>

#include "cmd/ombrix_cmd.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace ombrix_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const auto lines = ombrix::SplitListLines(content);

    std::string used = content.substr(0, content.find('\0'));
    std::string normal;
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (used[i] == '\r') {
            normal.push_back('\n');
            if (i + 1 < used.size() && used[i + 1] == '\n') ++i;
        } else {
            normal.push_back(used[i]);
        }
    }
    if (!normal.empty() && normal.back() == '\n') normal.pop_back();

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_of(std::string("\r\n\0", 3)) != std::string::npos) Broken("line end inside a line");
        if (i > 0) joined.push_back('\n');
        joined += lines[i];
    }
    if (joined != normal) Broken("lines do not give back the content");
    if (used.empty() != lines.empty()) Broken("empty content and no lines go together");
    return 0;
}
