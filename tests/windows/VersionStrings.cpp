// SPDX-License-Identifier: GPL-2.0-or-later
// Prints the version resource's strings that Explorer shows for a program, read back through
// version.dll as Windows reads them, one "Name=value" a line (an absent string prints "Name").
//   usage: version_strings PROGRAM.exe
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"

int main(int argc, char** argv) {
    plat::InitProcess(argc, argv);
    std::vector<std::string> args = plat::GetArguments();
    if (args.size() != 1) plat::ExitProcess(2);
    const std::string& program = args.front();
    plat::DWORD handle = 0;
    std::vector<std::uint8_t> block(plat::GetFileVersionInfoSizeA(program.c_str(), &handle));
    if (block.empty() ||
        !plat::GetFileVersionInfoA(program.c_str(), 0, static_cast<plat::DWORD>(block.size()), block.data())) {
        plat::ExitProcess(1);
    }
    for (const char* name : {"ProductName", "FileDescription", "LegalCopyright", "FileVersion", "ProductVersion"}) {
        void* value = nullptr;
        plat::UINT length = 0;
        std::string line = name;
        if (plat::VerQueryValueA(block.data(), (std::string("\\StringFileInfo\\040904b0\\") + name).c_str(), &value,
                                 &length)) {
            // Up to the NUL: whether the length counts it differs between versions of Windows.
            const char* text = static_cast<const char*>(value);
            line.append("=").append(text, ::strnlen(text, length));
        }
        plat::WriteLine(line);
    }
    plat::ExitProcess(0);
}
