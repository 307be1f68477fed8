// SPDX-License-Identifier: GPL-2.0-or-later
// The run driver: banner, arguments, usage screen, the single-instance lock, the list file, and
// the per-file phase of the chosen mode.
#include "cmd/ombrix_cmd.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "platform/Platform.h"
#include "platform/UniqueHandle.h"

namespace ombrix {

namespace {

// Name of the mutex Main creates as the single-instance lock; any run that creates the same name
// finds it already there.
const char* const kLockName = "ombrix_file_defragmenter";

// Each byte is passed to tolower as an unsigned char, so a byte above 0x7F never reaches it as a
// negative value.
std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string ModuleFileName() {
    std::vector<char> buffer(32768);
    // The returned length is clamped to the buffer, so a truncated path still yields a string that
    // stays within it.
    plat::DWORD length = plat::GetModuleFileNameA(nullptr, buffer.data(), static_cast<plat::DWORD>(buffer.size()));
    return std::string(buffer.data(), std::min<std::size_t>(length, buffer.size()));
}

std::string ExeName() {
    std::string path = ModuleFileName();
    std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void PrintBanner() {
    plat::WriteLine("Ombrix v" + GetVersionString() + " - FREE command line defragmenter");
    plat::WriteLine("Copyright (c) 2026 The Ombrix developers");
    plat::WriteLine("Visit our site - https://ombrix.example");
    plat::WriteLine("");
}

std::string GetVersionString() {
    std::string path = ModuleFileName();
    plat::DWORD handle = 0;
    plat::DWORD size = plat::GetFileVersionInfoSizeA(path.c_str(), &handle);
    std::vector<std::uint8_t> block(size);
    void* fixed = nullptr;
    plat::UINT length = 0;
    plat::VS_FIXEDFILEINFO info{};
    if (size != 0 && plat::GetFileVersionInfoA(path.c_str(), 0, size, block.data()) &&
        plat::VerQueryValueA(block.data(), "\\", &fixed, &length) && length >= sizeof info) {
        info = *static_cast<const plat::VS_FIXEDFILEINFO*>(fixed);
    }
    return std::to_string(info.dwFileVersionMS >> 16) + "." + std::to_string(info.dwFileVersionMS & 0xFFFF) + "." +
           std::to_string(info.dwFileVersionLS >> 16) + "." + std::to_string(info.dwFileVersionLS & 0xFFFF);
}

void PrintUsage() {
    const std::string exe = ExeName();
    plat::WriteLine("Usage: " + exe + " [-r] [a] [-l filelist] file1 file2 ...");
    plat::WriteLine("");
    plat::WriteLine("Parameters:");
    plat::WriteLine("       -a            analyze and print fragmentation info");
    plat::WriteLine("       -l filelist   defragment files from the filelist");
    plat::WriteLine("       -r            recurse subdirectories");
    plat::WriteLine("");
    plat::WriteLine("Examples:");
    plat::WriteLine("       " + exe + " -r \"c:\\program files\\*.exe\" \"c:\\program files\\*.dll\"");
    plat::WriteLine("       " + exe + " -a abc.dat def.dat");
    plat::WriteLine("       " + exe + " -l list.txt");
    plat::WriteLine("");
    plat::ExitProcess(0);
}

void FatalError(const std::string& Text) {
    // Written with WriteLine like the reports, not with WriteError; the process then ends with
    // code 1 and this never returns.
    plat::WriteLine("Fatal error: " + Text);
    plat::ExitProcess(1);
}

void SplitParams(const std::vector<std::string>& Arguments, std::vector<std::string>& Options,
                 std::vector<std::string>& FileList) {
    for (const auto& argument : Arguments) {
        // Only the first byte decides: a lone "-" is an option, and an empty argument is a file
        // mask.
        if (!argument.empty() && argument[0] == '-') {
            Options.push_back(argument);
        } else {
            FileList.push_back(argument);
        }
    }
}

bool HasOption(const std::vector<std::string>& Options, const std::string& Option) {
    const std::string wanted = LowerAscii(Option);
    // Whole arguments are compared, so "-rx" does not count as "-r".
    return std::any_of(Options.begin(), Options.end(),
                       [&](const std::string& entry) { return LowerAscii(entry) == wanted; });
}

std::vector<std::string> SplitListLines(const std::string& Content) {
    std::vector<std::string> lines;
    std::size_t end = Content.find('\0');
    if (end == std::string::npos) end = Content.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < end) {
        char c = Content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(Content.substr(start, i - start));
            // CR LF counts as one break: "a\r\nb\rc\n\nd" gives "a", "b", "c", "", "d", and the
            // empty line is kept.
            i += (c == '\r' && i + 1 < end && Content[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // A last line with no break is kept, but a break at the end adds no empty line: "a\n" gives
    // only "a".
    if (start < end) lines.push_back(Content.substr(start, end - start));
    return lines;
}

std::string SystemErrorText(std::uint32_t Code) {
    char buffer[256] = {};
    plat::DWORD length = plat::FormatMessageA(plat::FORMAT_MESSAGE_FROM_SYSTEM | plat::FORMAT_MESSAGE_IGNORE_INSERTS,
                                              nullptr, Code, 0, buffer, sizeof buffer, nullptr);
    // A failed lookup returns length 0 and gives an empty text.
    std::string text(buffer, std::min<std::size_t>(length, sizeof buffer));
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) text.pop_back();
    return text;
}

void FullPathName(const std::string& Name, std::string& Full) {
    // Expanded straight into Full, with room for the system's own limit first; a longer name
    // gets the room it needs: a cut name could be another file's.
    Full.resize(plat::MAX_PATH);
    for (;;) {
        // The room passed counts one byte past Full.size() for the terminator. When the name does
        // not fit, the call returns the size it needs, terminator included, and the next pass
        // makes that room. A 300-byte full name first returns 301 against 261 bytes of room, then
        // 300, which fits. A failure returns 0 and leaves Full empty.
        plat::DWORD length =
            plat::GetFullPathNameA(Name.c_str(), static_cast<plat::DWORD>(Full.size() + 1), Full.data(), nullptr);
        if (length <= Full.size()) {
            Full.resize(length);
            return;
        }
        Full.resize(length);
    }
}

std::string FullPathName(const std::string& Name) {
    std::string full;
    FullPathName(Name, full);
    return full;
}

std::vector<std::string> LoadListFile(const std::vector<std::string>& FileList) {
    // With -l but no operand, there is no list file to read.
    if (FileList.empty()) throw ListFileError{"List index out of bounds (0)"};
    const std::string& name = FileList.front();
    plat::OwnedHandle file(plat::CreateFileA(name.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ, nullptr,
                                             plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        plat::DWORD error = plat::GetLastError();
        // The last error is fetched first, because FullPathName and SystemErrorText make further
        // calls that can change it.
        throw ListFileError{"Cannot open file \"" + FullPathName(name) + "\". " + SystemErrorText(error)};
    }
    // Read to the end: the whole content, also from a file whose size is not known up front.
    std::string content;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        plat::DWORD got = 0;
        if (!plat::ReadFile(file.Get(), chunk.data(), static_cast<plat::DWORD>(chunk.size()), &got, nullptr)) {
            throw ListFileError{SystemErrorText(plat::GetLastError())};
        }
        if (got == 0) break;
        content.append(chunk.data(), got);
    }
    return SplitListLines(content);
}

void Main() {
    PrintBanner();
    std::vector<std::string> Options;
    std::vector<std::string> FileList;
    const std::vector<std::string> arguments = plat::GetArguments();
    SplitParams(arguments, Options, FileList);
    // PrintUsage never returns, so a run with no arguments, or with -?, ends here with code 0.
    if (arguments.empty() || HasOption(Options, "-?")) PrintUsage();
    const bool Recurse = HasOption(Options, "-r");

    // The mutex is created already owned. Any nonzero last error after the call is taken as
    // another run holding the lock, and this run ends.
    plat::HANDLE InstanceMutex = plat::CreateMutexA(nullptr, plat::TRUE, kLockName);
    if (plat::GetLastError() != 0) FatalError("Ombrix is already running");

    // Released on every way out of the per-file phase but FatalError.
    plat::MutexOwnership ownership(InstanceMutex);
    // With -l, the first operand names the list file, and its lines replace all operands as the
    // masks to process.
    if (HasOption(Options, "-l")) {
        try {
            FileList = LoadListFile(FileList);
        } catch (const ListFileError& error) {
            // Both failures end the run through FatalError, which prints the message the loader
            // built.
            FatalError(error.Message);
        } catch (const std::bad_alloc&) {
            FatalError("Out of memory");
        }
    }
    // Without -a, each matched file is defragmented; with -a, each gets one line of the table
    // between this header and the legend.
    if (!HasOption(Options, "-a")) {
        for (const auto& mask : FileList) ProcessMask(mask, Recurse, DefragmentAndReport);
    } else {
        plat::WriteLine("Fragments File name");
        plat::WriteLine("--------- -------------");
        for (const auto& mask : FileList) ProcessMask(mask, Recurse, AnalyzeFile);
        plat::WriteLine("");
        plat::WriteLine("* - files that could be defragmented");
        plat::WriteLine("0 - small files contained entirely within the file's master file table (MFT)");
    }
}

}  // namespace ombrix
