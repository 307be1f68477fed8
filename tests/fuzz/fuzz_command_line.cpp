// SPDX-License-Identifier: GPL-2.0-or-later
// The whole run driver over arbitrary arguments and an arbitrary list file: argument splitting,
// option lookup, the list file's lines, and every mask they name walked over an in-memory tree.
// The run must end by returning or through its own exits with code 0 or 1, end its output with
// CR LF, and leave nothing open but its lock. (Names and masks are written as they are, so a line
// may hold a bare LF that an argument brought.)
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace ombrix_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InitOnce();
    FuzzedDataProvider in(data, size);
    auto volume = MountTree();
    volume->AddResidentFile("list.txt", in.ConsumeRandomLengthString(1024));

    std::vector<std::string> storage{"ombrix"};
    const int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) storage.push_back(in.ConsumeRandomLengthString(96));
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    plat::InitProcess(static_cast<int>(argv.size()), argv.data());

    unsigned exitCode = 0;
    try {
        ombrix::Main();
    } catch (const ProcessExit& exit) {
        exitCode = exit.code;
    }
    if (exitCode > 1) Broken("exit code", std::to_string(exitCode));
    if (dos::OpenHandleCount() > 1) Broken("handles left open", std::to_string(dos::OpenHandleCount()));
    dos::CloseAllHandles();  // the lock, which the process end would release

    const std::string output = TakeOutput();
    if (output.size() < 2 || output.compare(output.size() - 2, 2, "\r\n") != 0) Broken("output not ended by CR LF");
    return 0;
}
