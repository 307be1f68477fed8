// SPDX-License-Identifier: GPL-2.0-or-later
// Win32 wildcard matching of directory entry names: "*" any run of characters, "?" one.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/dos/Dos.h"

namespace dos {

namespace {

// Folds a character to lower case only when the volume compares names case-insensitively; the cast
// to unsigned char keeps bytes of UTF-8 names above 0x7F out of std::tolower's undefined negative
// range.
char Fold(char c, bool caseInsensitive) {
    return caseInsensitive ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

// Greedy match with backtracking to the last '*' only. On a mismatch, that star takes one more
// name character and matching resumes just after it. For example, "a*c" against "abcbc" first ends
// the pattern at index 3 with "bc" left over. It backtracks until the star covers "bcb", then
// matches the final 'c'.
bool GlobMatch(std::string_view pattern, std::string_view name, bool ci) {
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
    // Trailing stars match the empty rest of the name. Any other leftover pattern character means
    // a mismatch.
    return p == pattern.size();
}

}  // namespace

bool WildcardMatch(const std::string& pattern, std::string_view name, bool caseInsensitive) {
    // An empty pattern never matches, not even an empty name.
    if (pattern.empty()) return false;
    // Both forms match every entry, including names that hold no dot.
    if (pattern == "*" || pattern == "*.*") return true;
    if (GlobMatch(pattern, name, caseInsensitive)) return true;
    // "name." also names an entry without an extension.
    if (pattern.back() == '.' && name.find('.') == std::string_view::npos) {
        std::string_view trimmed = pattern;
        while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
        // For example, "readme." against "README" trims to "readme" and matches. A pattern made
        // only of dots trims to empty and matches nothing.
        return !trimmed.empty() && GlobMatch(trimmed, name, caseInsensitive);
    }
    return false;
}

}  // namespace dos
