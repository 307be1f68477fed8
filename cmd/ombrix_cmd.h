// SPDX-License-Identifier: GPL-2.0-or-later
// The command-line front end: run driver, mask expansion, the fragment count and the two
// per-file reports. All console output of the program is written here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombrix {

// ---- Run driver ----

// The whole run; returns only at the normal end.
void Main();
void PrintBanner();
std::string GetVersionString();
[[noreturn]] void PrintUsage();
[[noreturn]] void FatalError(const std::string& Text);
// Arguments beginning with "-" go to Options, all others to FileList, in order.
void SplitParams(const std::vector<std::string>& Arguments, std::vector<std::string>& Options,
                 std::vector<std::string>& FileList);
// Whether Options holds Option, compared without regard to letter case.
bool HasOption(const std::vector<std::string>& Options, const std::string& Option);
// The masks of a list file's content: lines end at CR LF, CR or LF; a NUL ends the content.
std::vector<std::string> SplitListLines(const std::string& Content);
// Reads the list file named by the first operand. Throws ListFileError with the message to show.
std::vector<std::string> LoadListFile(const std::vector<std::string>& FileList);

struct ListFileError {
    std::string Message;
};

// The system's text for an error code, with trailing blanks, control characters and full stops
// removed.
std::string SystemErrorText(std::uint32_t Code);
// GetFullPathNameA without a length limit; empty when the name cannot be expanded.
std::string FullPathName(const std::string& Name);
// The same into Full, whose room is used again.
void FullPathName(const std::string& Name, std::string& Full);

// ---- Mask expansion ----

using TFileAction = std::function<void(const std::string& FileName)>;
void ProcessMask(const std::string& Mask, bool Recurse, const TFileAction& Action);

// ---- Fragment count and reports ----

std::int32_t CountFragments(const std::string& FileName);
void AnalyzeFile(const std::string& FileName);
std::string ToOem(const std::string& Text);
void DefragmentAndReport(const std::string& FileName);

}  // namespace ombrix
