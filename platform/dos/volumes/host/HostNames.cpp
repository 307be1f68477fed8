// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/host/HostNames.h"

#include <cstring>

namespace dos {

namespace {

// Excludes '\0' because strchr also matches the string's own terminator, which would otherwise
// count a NUL byte as forbidden.
bool ForbiddenInDosName(char c) { return c != '\0' && std::strchr("\\:*?\"<>|", c) != nullptr; }

}  // namespace

// strcspn stops at the first forbidden byte or at a NUL, so hostName must be NUL-terminated; a
// span of at least length bytes means none of the name's bytes is forbidden.
bool IsDosName(const char* hostName, std::size_t length) { return std::strcspn(hostName, "\\:*?\"<>|") >= length; }

void DosNameOf(const char* hostName, std::size_t length, std::string& dosName) {
    // Most names hold no forbidden character and are taken as they are.
    if (IsDosName(hostName, length)) {
        dosName.assign(hostName, length);
        return;
    }
    dosName.clear();
    for (std::size_t i = 0; i < length; ++i) {
        const char c = hostName[i];
        if (!ForbiddenInDosName(c)) {
            dosName.push_back(c);
            continue;
        }
        // Writes U+F000 + c as three-byte UTF-8, e.g. ':' (0x3A) gives 0xF03A, emitted as EF 80
        // BA.
        unsigned code = 0xF000u + static_cast<unsigned char>(c);
        dosName.push_back(static_cast<char>(0xE0 | (code >> 12)));
        dosName.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        dosName.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Every stand-in character begins with the byte 0xEF.
bool IsHostName(const std::string& dosName) { return dosName.find('\xEF') == std::string::npos; }

std::string HostNameOf(const std::string& dosName) {
    if (IsHostName(dosName)) return dosName;
    std::string out;
    out.reserve(dosName.size());
    for (std::size_t i = 0; i < dosName.size(); ++i) {
        if (i + 2 < dosName.size() && static_cast<unsigned char>(dosName[i]) == 0xEF) {
            unsigned code = 0xF000u | ((static_cast<unsigned char>(dosName[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(dosName[i + 2]) & 0x3Fu);
            char c = static_cast<char>(code - 0xF000u);
            // Decodes back only a sequence that DosNameOf itself could have produced; any other
            // 0xEF sequence is copied through byte by byte.
            if ((static_cast<unsigned char>(dosName[i + 1]) & 0xC0) == 0x80 && code < 0xF080 && ForbiddenInDosName(c)) {
                out.push_back(c);
                i += 2;
                continue;
            }
        }
        out.push_back(dosName[i]);
    }
    return out;
}

}  // namespace dos
