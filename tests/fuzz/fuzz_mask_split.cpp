// SPDX-License-Identifier: GPL-2.0-or-later
// Mask expansion over an in-memory tree with an arbitrary mask. Every name handed to the action
// must be a full name that opens as a file of the tree (a name cut short or split wrongly could
// name another file), and every search must be closed when the expansion returns.
#include <cstdint>
#include <string>

#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace ombrix_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InitOnce();
    if (size == 0) return 0;
    MountTree();
    const bool recurse = (data[0] & 1) != 0;
    const std::string mask(reinterpret_cast<const char*>(data) + 1, size - 1);
    int handed = 0;
    ombrix::ProcessMask(mask, recurse, [&](const std::string& name) {
        if (++handed > 1000) Broken("endless expansion", mask);
        std::string again;
        if (!dos::ExpandFullPath(name, again) || again != name) Broken("name not a full name", name);
        plat::HANDLE file = plat::CreateFileA(name.c_str(), plat::GENERIC_READ, 3, nullptr, plat::OPEN_EXISTING, 0,
                                              nullptr);
        if (file == plat::INVALID_HANDLE_VALUE) Broken("name handed over does not open", name);
        plat::CloseHandle(file);
    });
    if (dos::OpenHandleCount() != 0) Broken("search left open", mask);
    return 0;
}
