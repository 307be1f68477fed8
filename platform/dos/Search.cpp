// Directory search on Linux with Win32 wildcard rules, over any volume backend.
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"
#include "platform/dos/HandleTable.h"
#include "platform/dos/Interrupt.h"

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

struct DirectoryIdHash {
    std::size_t operator()(const DirectoryId& id) const {
        return std::hash<std::uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};

// A walk is the searches opened while an earlier one is still open; a search opened when none
// is open begins the next walk. A walk enters each directory once: one that it reaches again
// under another path (through a directory link or a bind mount) is not searched, so a walk
// ends after as many searches as there are directories, and keeps one identity for each. The
// same path searched twice in a row is the walk looking at one directory twice (its files, then
// its subdirectories).
struct Walk {
    std::size_t openSearches = 0;
    std::unordered_set<DirectoryId, DirectoryIdHash> entered;
    std::string lastDirectory;  // the directory part of the last search's pattern
};

Walk& CurrentWalk() {
    static Walk walk;
    return walk;
}

struct SearchObject : HandleObject {
    static constexpr HandleKind kKind = HandleKind::Search;
    SearchObject() : HandleObject(kKind) { ++CurrentWalk().openSearches; }
    ~SearchObject() override { --CurrentWalk().openSearches; }
    SearchObject(const SearchObject&) = delete;
    SearchObject& operator=(const SearchObject&) = delete;

    std::shared_ptr<Volume> volume;
    std::unique_ptr<DirReader> reader;
    std::string pattern;
    bool caseInsensitive = true;
    int dotEntries = 0;  // "." and ".." still to hand out
};

// Whether the walk may search this directory, taking note that it has.
bool EnterDirectory(const DirReader& reader, const std::string& directory) {
    Walk& walk = CurrentWalk();
    if (walk.openSearches == 0) walk.entered.clear();
    DirectoryId id;
    const bool entered = !reader.Identity(id) || walk.entered.insert(id).second || directory == walk.lastDirectory;
    // A directory refused once is refused on the second look too.
    walk.lastDirectory = entered ? directory : std::string();
    return entered;
}

// The next entry that matches, or false at the end of the directory.
bool NextMatch(SearchObject& search, plat::WIN32_FIND_DATAA& data) {
    DirEntry entry;
    for (;;) {
        // A search that matches nothing may read many entries: a signal ends the walk between two.
        PollInterrupt();
        if (search.dotEntries > 0) {
            entry = DirEntry{search.dotEntries == 2 ? "." : "..", plat::FILE_ATTRIBUTE_DIRECTORY, 0};
            --search.dotEntries;
        } else if (!search.reader->Next(entry)) {
            return false;
        }
        // A name that does not fit the entry record is never handed out cut short.
        if (entry.name.empty() || entry.name.size() >= sizeof data.cFileName) continue;
        if (!WildcardMatch(search.pattern, entry.name, search.caseInsensitive)) continue;
        data = plat::WIN32_FIND_DATAA{};
        data.dwFileAttributes = entry.attributes;
        data.nFileSizeHigh = static_cast<plat::DWORD>(entry.size >> 32);
        data.nFileSizeLow = static_cast<plat::DWORD>(entry.size);
        std::memcpy(data.cFileName, entry.name.c_str(), entry.name.size() + 1);
        return true;
    }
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

namespace plat {

HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findFileData) {
    dos::PollInterrupt();
    std::string full;
    dos::DosPath path;
    if (fileName == nullptr || !dos::ExpandFullPath(fileName, full)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (!dos::ParseFullPath(full, path) || path.kind == dos::DosPath::Kind::Unc) {
        SetLastError(ERROR_BAD_NETPATH);
        return INVALID_HANDLE_VALUE;
    }
    // An empty name part (the name ends in a separator) matches nothing. Nor does "." or ".." as
    // the name part: it names a directory, and the expansion would otherwise search that
    // directory's parent for it, so entries found would be named below a different directory.
    std::string_view raw(fileName);
    const std::size_t cut = raw.find_last_of("\\/:");
    const std::string_view last = cut == std::string_view::npos ? raw : raw.substr(cut + 1);
    if (path.trailingSeparator || path.components.empty() || last == "." || last == "..") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string pattern = path.components.back();
    path.components.pop_back();
    DWORD error = 0;
    auto volume = dos::VolumeForDrive(path.drive, error);
    if (!volume) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto reader = volume->OpenDirectory(path.components, error);
    if (!reader) {
        SetLastError(error != 0 ? error : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!dos::EnterDirectory(*reader, full.substr(0, full.rfind('\\') + 1))) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // as Windows answers a link that loops
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_unique<dos::SearchObject>();
    search->caseInsensitive = volume->CaseInsensitive();
    search->volume = std::move(volume);
    search->reader = std::move(reader);
    search->pattern = std::move(pattern);
    search->dotEntries = path.components.empty() ? 0 : 2;  // a root has no "." or ".."
    WIN32_FIND_DATAA data;
    if (!dos::NextMatch(*search, data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findFileData = data;
    SetLastError(ERROR_SUCCESS);
    return dos::AddHandle(std::move(search));
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
    auto* search = dos::LookupHandleAs<dos::SearchObject>(findFile);
    if (search == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WIN32_FIND_DATAA data;
    if (!dos::NextMatch(*search, data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findFileData = data;
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    if (dos::LookupHandleAs<dos::SearchObject>(findFile) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dos::RemoveHandle(findFile);
    return TRUE;
}

}  // namespace plat
