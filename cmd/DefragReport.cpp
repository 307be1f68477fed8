// SPDX-License-Identifier: GPL-2.0-or-later
// Defragmentation mode's per-file action: count, move a fragmented file, count again.
#include "cmd/ombrix_cmd.h"
#include "engine/DefragAPI.h"
#include "platform/Platform.h"

namespace ombrix {

void DefragmentAndReport(const std::string& FileName) {
    plat::WriteLine("Defragmenting file: " + ToOem(FileName));
    std::int32_t before = CountFragments(FileName);
    if (before <= 1) {
        plat::WriteLine("File is already defragmented");
    } else {
        plat::WriteLine("  Fragments before: " + std::to_string(before));
        // Let the user see which file is being worked on while its clusters move.
        plat::FlushOutput();
        DefragAPI::DefragmentFile(FileName, DefragAPI::TStopHook{});
        std::int32_t after = CountFragments(FileName);
        plat::WriteLine("   Fragments after: " + std::to_string(after));
    }
    plat::WriteLine("");
}

}  // namespace ombrix
