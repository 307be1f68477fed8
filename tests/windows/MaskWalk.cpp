// SPDX-License-Identifier: GPL-2.0-or-later
// Prints every name the mask expansion hands to its action, one per line: the expansion on a
// platform whose volume opens fail (as under Wine) can be watched past the first file.
//   usage: mask_walk [-r] MASK...
#include <string>
#include <vector>

#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
    plat::InitProcess(argc, argv);
    std::vector<std::string> args = plat::GetArguments();
    bool recurse = !args.empty() && args.front() == "-r";
    for (std::size_t i = recurse ? 1 : 0; i < args.size(); ++i) {
        ombrix::ProcessMask(args[i], recurse, [](const std::string& name) { plat::WriteLine(name); });
    }
    plat::ExitProcess(0);
}
