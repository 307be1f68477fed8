// Win32 wildcard matching of directory entry names: "*" any run of characters, "?" one.
#include <cctype>
#include <string>

#include "platform/dos/Dos.h"

namespace dos {

namespace {

char Fold(char c, bool caseInsensitive) {
    return caseInsensitive ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

bool GlobMatch(const std::string& pattern, const std::string& name, bool ci) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p], ci) == Fold(name[n], ci))) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool WildcardMatch(const std::string& pattern, const std::string& name, bool caseInsensitive) {
    if (pattern.empty()) return false;
    if (pattern == "*" || pattern == "*.*") return true;
    if (GlobMatch(pattern, name, caseInsensitive)) return true;
    // "name." also names an entry without an extension.
    if (pattern.back() == '.' && name.find('.') == std::string::npos) {
        std::string trimmed = pattern;
        while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
        return !trimmed.empty() && GlobMatch(trimmed, name, caseInsensitive);
    }
    return false;
}

}  // namespace dos
