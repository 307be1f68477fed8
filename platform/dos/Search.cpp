// SPDX-License-Identifier: GPL-2.0-or-later
// Directory search on Linux with Win32 wildcard rules, over any volume backend. A walk looks at
// each directory twice in a row (its files, then its subdirectories), opens the files it finds
// while their search is open, and opens each subdirectory while its parent's search is open;
// the layer serves all three from the listings it already holds, where the backend can.
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/Platform.h"
#include "platform/dos/DirectorySet.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DriveList.h"
#include "platform/dos/HandleTable.h"
#include "platform/dos/Interrupt.h"

namespace dos {

namespace {

struct SearchObject;

// What the layer holds across searches.
struct Searches {
    std::vector<SearchObject*> open;  // in the order they were opened
    // A walk is the searches opened while an earlier one is still open; a search opened when
    // none is open begins the next walk. A walk enters each directory once: one that it
    // reaches again under another path (through a directory link or a bind mount) is not
    // searched, so a walk ends after as many searches as there are directories, and keeps one
    // identity for each. The same path searched twice in a row is the walk looking at one
    // directory twice.
    DirectorySet entered;
    std::string lastDirectory;  // the directory of the last search the walk entered
    // The listing of the last search closed, for a search of the same directory that follows.
    struct Kept {
        std::shared_ptr<Volume> volume;
        std::string directory;
        std::unique_ptr<DirReader> reader;
    } kept;
};

Searches searches;

Searches& State() { return searches; }

struct SearchObject : HandleObject {
    static constexpr HandleKind kKind = HandleKind::Search;
    SearchObject(std::shared_ptr<Volume> on, std::unique_ptr<DirReader> listing, std::string dir, std::string name)
        : HandleObject(kKind),
          volume(std::move(on)),
          reader(std::move(listing)),
          directory(std::move(dir)),
          pattern(std::move(name)),
          caseInsensitive(volume->CaseInsensitive()),
          matchesAll(pattern == "*" || pattern == "*.*"),
          dotEntries(directory.size() > 3 ? 2 : 0) {  // a root ("X:\") has no "." or ".."
        State().open.push_back(this);
    }
    ~SearchObject() override {
        auto& open = State().open;
        for (auto it = open.end(); it != open.begin();) {
            if (*--it == this) {
                open.erase(it);
                break;
            }
        }
        State().kept = Searches::Kept{std::move(volume), std::move(directory), std::move(reader)};
    }

    std::shared_ptr<Volume> volume;
    std::unique_ptr<DirReader> reader;
    std::string directory;  // the full DOS path its entries are named under, with a final "\"
    std::string pattern;
    bool caseInsensitive;
    bool matchesAll;  // the pattern matches every name
    int dotEntries;   // "." and ".." still to hand out
};

// Whether the walk may search this directory, taking note that it has.
bool EnterDirectory(const DirReader& reader, const std::string& directory) {
    Searches& state = State();
    if (state.open.empty()) state.entered.Clear();
    DirectoryId id;
    const bool entered = !reader.Identity(id) || state.entered.Insert(id) || directory == state.lastDirectory;
    // A directory refused once is refused on the second look too.
    if (entered) {
        state.lastDirectory.assign(directory);
    } else {
        state.lastDirectory.clear();
    }
    return entered;
}

// A single name of an entry: no separator, not "." or "..".
bool IsEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string_view::npos &&
           name.find('/') == std::string_view::npos;
}

// The search that holds the directory directly above path (a path with or without a final
// separator), and the name path has in it.
SearchObject* SearchAbove(std::string_view path, const Volume* volume, std::string_view& name) {
    auto& open = State().open;
    if (open.empty()) return nullptr;
    SearchObject& search = *open.back();
    const std::string& directory = search.directory;
    if (search.volume.get() != volume || path.size() <= directory.size() ||
        path.compare(0, directory.size(), directory) != 0) {
        return nullptr;
    }
    name = path.substr(directory.size());
    if (name.back() == '\\') name.remove_suffix(1);
    return IsEntryName(name) ? &search : nullptr;
}

// The listing of directory (a full DOS path with a final "\"): the last one closed when it is
// that directory's, else read through the search above it, else by its path.
std::unique_ptr<DirReader> OpenListing(const std::shared_ptr<Volume>& volume, const std::string& directory,
                                       plat::DWORD& error) {
    Searches::Kept kept = std::move(State().kept);
    State().kept = {};
    error = 0;
    if (kept.reader && kept.volume == volume && kept.directory == directory && kept.reader->Rewind()) {
        return std::move(kept.reader);
    }
    std::string_view name;
    if (SearchObject* above = SearchAbove(directory, volume.get(), name)) {
        auto reader = above->reader->OpenSubdirectory(name, error);
        if (reader || error != 0) return reader;
    }
    DosPath path;
    if (!ParseFullPath(directory, path)) {
        error = plat::ERROR_BAD_NETPATH;
        return nullptr;
    }
    return volume->OpenDirectory(path.components, error);
}

// Whether pattern is <directory>\<name pattern> in expanded form, the directory being the last
// one searched or one below the innermost open search: as a walk composes its patterns.
bool IsPatternInHeldDirectory(std::string_view pattern) {
    const std::size_t cut = pattern.rfind('\\');
    if (cut == std::string_view::npos) return false;
    const std::string_view directory = pattern.substr(0, cut + 1);
    const std::string_view name = pattern.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    const Searches& state = State();
    if (state.kept.reader && directory == state.kept.directory) return true;
    std::string_view entry;
    return !state.open.empty() && SearchAbove(directory, state.open.back()->volume.get(), entry) != nullptr;
}

// The next entry that matches, or false at the end of the directory. data is written only
// when an entry is found.
bool NextMatch(SearchObject& search, plat::WIN32_FIND_DATAA& data) {
    EntryView entry;
    for (;;) {
        // A search that matches nothing may read many entries: a signal ends the walk between two.
        PollInterrupt();
        if (search.dotEntries > 0) {
            entry = EntryView{search.dotEntries == 2 ? "." : "..", plat::FILE_ATTRIBUTE_DIRECTORY, 0};
            --search.dotEntries;
        } else if (!search.reader->NextView(entry)) {
            return false;
        }
        // A name that does not fit the entry record is never handed out cut short.
        if (entry.name.empty() || entry.name.size() >= sizeof data.cFileName) continue;
        if (!search.matchesAll && !WildcardMatch(search.pattern, entry.name, search.caseInsensitive)) continue;
        data.dwFileAttributes = entry.attributes;
        data.ftCreationTime = data.ftLastAccessTime = data.ftLastWriteTime = plat::FILETIME{0, 0};
        data.nFileSizeHigh = static_cast<plat::DWORD>(entry.size >> 32);
        data.nFileSizeLow = static_cast<plat::DWORD>(entry.size);
        data.dwReserved0 = data.dwReserved1 = 0;
        std::memcpy(data.cFileName, entry.name.data(), entry.name.size());
        data.cFileName[entry.name.size()] = '\0';
        data.cAlternateFileName[0] = '\0';
        return true;
    }
}

}  // namespace

std::unique_ptr<VolFile> OpenThroughSearch(const char* name, plat::DWORD access, plat::DWORD share,
                                           std::shared_ptr<Volume>& volume, plat::DWORD& error) {
    error = 0;
    auto& open = State().open;
    if (open.empty()) return nullptr;
    const std::string_view full = name;
    std::string_view entry;
    SearchObject* search = SearchAbove(full, open.back()->volume.get(), entry);
    if (search == nullptr || full.back() == '\\') return nullptr;
    // The entry is the end of name: it ends with name's NUL.
    auto file = search->reader->OpenEntry(entry.data(), access, share, error);
    if (file) volume = search->volume;
    return file;
}

bool IsEntryOfOpenSearch(std::string_view name) {
    auto& open = State().open;
    std::string_view entry;
    return !open.empty() && name.back() != '\\' && SearchAbove(name, open.back()->volume.get(), entry) != nullptr;
}

void DropKeptListing() { State().kept = {}; }

}  // namespace dos

namespace plat {

HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findFileData) {
    dos::PollInterrupt();
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::string expanded;
    std::string_view full = fileName;
    if (!dos::IsPatternInHeldDirectory(full)) {
        if (!dos::ExpandFullPath(fileName, expanded)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        full = expanded;
    }
    // The expansion joins with "\" only: a drive path begins "X:\", anything else is a network name.
    if (full.size() < 3 || !std::isalpha(static_cast<unsigned char>(full[0])) || full[1] != ':' || full[2] != '\\') {
        SetLastError(ERROR_BAD_NETPATH);
        return INVALID_HANDLE_VALUE;
    }
    // An empty name part (the name ends in a separator) matches nothing. Nor does "." or ".." as
    // the name part: it names a directory, and the expansion would otherwise search that
    // directory's parent for it, so entries found would be named below a different directory.
    std::string_view last(fileName);
    for (std::size_t i = last.size(); i > 0; --i) {
        if (dos::IsSeparator(last[i - 1]) || last[i - 1] == ':') {
            last.remove_prefix(i);
            break;
        }
    }
    const std::size_t split = full.rfind('\\') + 1;
    if (split == full.size() || last == "." || last == "..") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string directory(full.substr(0, split));
    DWORD error = 0;
    auto volume = dos::VolumeForDrive(full[0], error);
    if (!volume) {
        dos::TellDriveState(full[0], false);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto reader = dos::OpenListing(volume, directory, error);
    if (!reader) {
        dos::TellDriveState(full[0], false);
        SetLastError(error != 0 ? error : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    dos::TellDriveState(full[0], false, true);
    if (!dos::EnterDirectory(*reader, directory)) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);  // as Windows answers a link that loops
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<dos::SearchObject>(std::move(volume), std::move(reader), std::move(directory),
                                                      std::string(full.substr(split)));
    if (!dos::NextMatch(*search, *findFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return dos::AddHandle(std::move(search));
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
    auto* search = dos::LookupHandleAs<dos::SearchObject>(findFile);
    if (search == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!dos::NextMatch(*search, *findFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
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
