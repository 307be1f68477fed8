// SPDX-License-Identifier: GPL-2.0-or-later
// Mask expansion: the files a mask names, handed to the per-file action as the search finds
// them; with recursion, the same name pattern in every subdirectory, depth first.
#include <algorithm>
#include <deque>
#include <string_view>

#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"
#include "platform/UniqueHandle.h"

namespace ombrix {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsDelimiter(char c) { return IsSeparator(c) || c == ':'; }

std::string CurrentDirectory() {
    std::vector<char> buffer(plat::MAX_PATH);
    for (;;) {
        plat::DWORD length = plat::GetCurrentDirectoryA(static_cast<plat::DWORD>(buffer.size()), buffer.data());
        if (length == 0) return {};
        if (length < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(length);
    }
}

// Calls visit for every entry the search over pattern returns, in order, until it ends.
template <typename Visit>
void ForEachEntry(const std::string& pattern, Visit visit) {
    plat::WIN32_FIND_DATAA data;
    plat::OwnedSearch search(plat::FindFirstFileA(pattern.c_str(), &data));
    if (!search) return;
    do {
        visit(data);
    } while (plat::FindNextFileA(search.Get(), &data));
}

// The strings one level of the walk composes its patterns and names in. Every directory at the
// same depth uses its level's again, so a walk allocates them once per depth, not per directory.
struct Level {
    std::string prefix;  // directory part + "\\"
    std::string pattern;
    std::string entryPath;
    std::string fullName;
    std::string subdirectoryMask;
};

// A deque: a deeper level added never moves the levels whose strings the walk is reading.
using Levels = std::deque<Level>;

void ExpandMask(std::string_view mask, bool Recurse, const TFileAction& Action, Levels& levels, std::size_t depth) {
    // The last "\\" or ":" splits the mask; the second byte of a double-byte character never does.
    // "/" splits too: the search takes it for a separator, so a name part holding one would find
    // a file in a subdirectory and hand over a name in the directory above, another file's name.
    // Lead bytes of the double-byte code pages all lie above 0x80: only such a byte is asked about.
    std::size_t delimiter = std::string::npos;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const auto byte = static_cast<plat::BYTE>(mask[i]);
        if (byte >= 0x80 && plat::IsDBCSLeadByte(byte)) {
            ++i;
            continue;
        }
        if (IsDelimiter(mask[i])) delimiter = i;
    }
    const std::string_view namePart = delimiter == std::string::npos ? mask : mask.substr(delimiter + 1);
    std::string_view dirPart = delimiter == std::string::npos ? std::string_view() : mask.substr(0, delimiter + 1);
    if (dirPart.size() > 1 && IsSeparator(dirPart.back())) {
        char before = dirPart[dirPart.size() - 2];
        if (!IsDelimiter(before)) dirPart.remove_suffix(1);
    }
    if (levels.size() <= depth) levels.emplace_back();
    Level& level = levels[depth];
    if (dirPart.empty()) {
        level.prefix = CurrentDirectory();
    } else {
        level.prefix.assign(dirPart);
    }
    level.prefix += '\\';
    level.pattern.assign(level.prefix).append(namePart);
    level.entryPath.assign(level.prefix);
    ForEachEntry(level.pattern, [&](const plat::WIN32_FIND_DATAA& entry) {
        if (entry.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY) return;
        level.entryPath.resize(level.prefix.size());  // the prefix stays; the entry's name follows it
        level.entryPath.append(entry.cFileName);
        FullPathName(level.entryPath, level.fullName);
        if (!level.fullName.empty()) Action(level.fullName);
    });
    if (!Recurse) return;

    level.pattern.assign(level.prefix).append("*.*");
    ForEachEntry(level.pattern, [&](const plat::WIN32_FIND_DATAA& entry) {
        if (entry.dwFileAttributes & (plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_SYSTEM)) return;
        if (!(entry.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY)) return;
        const std::string_view name = entry.cFileName;
        if (name == "." || name == "..") return;
        level.subdirectoryMask.assign(level.prefix).append(name).append(1, '\\').append(namePart);
        ExpandMask(level.subdirectoryMask, true, Action, levels, depth + 1);
    });
}

}  // namespace

void ProcessMask(const std::string& Mask, bool Recurse, const TFileAction& Action) {
    // Every platform call reads a name only up to a NUL, so the split does too: otherwise the
    // patterns composed for subdirectories would search one place while naming another.
    Levels levels;
    ExpandMask(std::string_view(Mask.data(), std::min(Mask.size(), Mask.find('\0'))), Recurse, Action, levels, 0);
}

}  // namespace ombrix
