// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS layer's parsers: full-path expansion, the parse of a full path, and wildcard matching.
// Expanding an expanded name changes nothing; a parsed path holds no empty, "." or ".." part; a
// pattern without wildcards matches itself, and "*" matches every name.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "platform/dos/Dos.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace ombrix_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InitOnce();
    FuzzedDataProvider in(data, size);
    const std::string name = in.ConsumeRandomLengthString(512);
    const bool caseInsensitive = in.ConsumeBool();
    const std::string pattern = in.ConsumeRemainingBytesAsString();

    std::string full;
    if (dos::ExpandFullPath(name, full)) {
        std::string again;
        if (!dos::ExpandFullPath(full, again) || again != full) Broken("expansion not stable", name + " -> " + full);
        dos::DosPath parsed;
        if (dos::ParseFullPath(full, parsed)) {
            for (const auto& part : parsed.components) {
                if (part.empty() || part == "." || part == ".." || part.find_first_of("\\/") != std::string::npos) {
                    Broken("bad component", full);
                }
            }
        }
    }
    dos::DosPath parsed;
    dos::ParseFullPath(name, parsed);

    dos::WildcardMatch(pattern, name, caseInsensitive);
    if (!name.empty() && !dos::WildcardMatch("*", name, caseInsensitive)) Broken("* does not match", name);
    if (!name.empty() && name.find_first_of("*?") == std::string::npos && !dos::WildcardMatch(name, name, caseInsensitive)) {
        Broken("a name does not match itself", name);
    }
    return 0;
}
