// The fragment count of one file, and the analysis table's file line.
#include "cmd/ombrix_cmd.h"
#include "engine/DefragAPI.h"
#include "platform/Platform.h"

namespace ombrix {

std::string ToOem(const std::string& Text) {
    if (Text.empty()) return {};
    std::string converted(Text.size(), '\0');
    plat::CharToOemA(Text.c_str(), converted.data());
    return converted;
}

std::int32_t CountFragments(const std::string& FileName) {
    plat::HANDLE hFile = plat::INVALID_HANDLE_VALUE;
    plat::HANDLE hVolume = plat::INVALID_HANDLE_VALUE;
    std::int32_t opened = DefragAPI::OpenFileAndVolume(FileName, hFile, hVolume);
    // Closes the pair should anything pass through here (the volume first, then the file).
    struct PairCloser {
        plat::HANDLE& file;
        plat::HANDLE& volume;
        ~PairCloser() {
            plat::CloseHandle(volume);
            plat::CloseHandle(file);
        }
    } closer{hFile, hVolume};
    if (opened != 0) FatalError("Cannot open file " + FileName + " or volume.");

    DefragAPI::ExtentListPtr list = DefragAPI::NewExtentList();
    std::int64_t count = 0;
    std::int64_t total = 0;
    // A failed reading still counts what was read before it.
    DefragAPI::ReadExtents(hFile, count, total, *list);
    DefragAPI::MergeExtents(count, *list);
    return static_cast<std::int32_t>(count);
}

void AnalyzeFile(const std::string& FileName) {
    std::int32_t count = CountFragments(FileName);
    // One line buffer for the run: a walk writes a line for every file it finds.
    static std::string line;
    line.assign(std::to_string(count)).append(count >= 2 ? "\t* " : "\t  ").append(ToOem(FileName));
    plat::WriteLine(line);
}

}  // namespace ombrix
