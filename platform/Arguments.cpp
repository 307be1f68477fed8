// SPDX-License-Identifier: GPL-2.0-or-later
// The program's arguments, as both platforms receive them from the C runtime. An empty argument
// is dropped: the command line shows nothing of it.
#include "platform/Platform.h"

namespace {

std::vector<std::string> arguments;

}  // namespace

namespace plat {

void InitProcess(int argc, char** argv) {
    arguments.clear();
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] != '\0') arguments.emplace_back(argv[i]);
    }
}

std::vector<std::string> GetArguments() { return arguments; }

}  // namespace plat
