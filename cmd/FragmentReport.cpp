// SPDX-License-Identifier: GPL-2.0-or-later
// The fragment count of one file, and the analysis table's file line.
#include <charconv>

#include "cmd/ombrix_cmd.h"
#include "engine/DefragAPI.h"
#include "platform/Platform.h"
#include "platform/UniqueHandle.h"

namespace ombrix {

namespace {

// Appends Text converted from the ANSI to the OEM code page; the conversion keeps the length.
void AppendOem(std::string& Out, const std::string& Text) {
    if (Text.empty()) return;
    const std::size_t at = Out.size();
    Out.resize(at + Text.size());
    plat::CharToOemA(Text.c_str(), Out.data() + at);
}

}  // namespace

std::string ToOem(const std::string& Text) {
    std::string converted;
    AppendOem(converted, Text);
    return converted;
}

std::int32_t CountFragments(const std::string& FileName) {
    plat::HANDLE hFile = plat::INVALID_HANDLE_VALUE;
    plat::HANDLE hVolume = plat::INVALID_HANDLE_VALUE;
    std::int32_t opened = DefragAPI::OpenFileAndVolume(FileName, hFile, hVolume);
    // Closed should anything pass through here: the volume first, then the file.
    plat::OwnedHandle file(hFile);
    plat::OwnedHandle volume(hVolume);
    if (opened != 0) FatalError("Cannot open file " + FileName + " or volume.");

    DefragAPI::ExtentListPtr list = DefragAPI::NewExtentList();
    std::int64_t count = 0;
    std::int64_t total = 0;
    // A failed reading still counts what was read before it.
    DefragAPI::ReadExtents(file.Get(), count, total, *list);
    DefragAPI::MergeExtents(count, *list);
    return static_cast<std::int32_t>(count);
}

void AnalyzeFile(const std::string& FileName) {
    std::int32_t count = CountFragments(FileName);
    // One line buffer for the run: a walk writes a line for every file it finds.
    static std::string line;
    char digits[12];
    line.assign(digits, std::to_chars(digits, digits + sizeof digits, count).ptr).append(count >= 2 ? "\t* " : "\t  ");
    AppendOem(line, FileName);
    plat::WriteLine(line);
}

}  // namespace ombrix
