// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's result for the defragmentation of each file named, as the drive table of
// $OMBRIX_PREFIX has it: 0, an open result, or the status of the request that failed (the
// program's own output does not show it). One line each: the name and the result in hex.
//   usage: ntfs_defragment_status NAME...
#include <cstdio>

#include "engine/DefragAPI.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
    plat::InitProcess(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::int32_t result = DefragAPI::DefragmentFile(argv[i], DefragAPI::TStopHook{});
        std::printf("%s 0x%08X\n", argv[i], static_cast<unsigned>(result));
    }
    std::fflush(stdout);
    plat::ExitProcess(0);
}
