// SPDX-License-Identifier: GPL-2.0-or-later
// The process entry: run Main and end the process.
#include <exception>
#include <new>

#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"

// Initializes the process, runs Main and ends with exit code 0; running out of memory or any other
// standard exception flushes pending output, writes a message prefixed "ombrix: " and exits with
// code 1.
int main(int argc, char** argv) {
    plat::InitProcess(argc, argv);
    try {
        ombrix::Main();
    } catch (const std::bad_alloc&) {
        plat::FlushOutput();
        plat::WriteError("ombrix: out of memory");
        plat::ExitProcess(1);
    } catch (const std::exception& error) {
        plat::FlushOutput();
        plat::WriteError(std::string("ombrix: ") + error.what());
        plat::ExitProcess(1);
    }
    plat::ExitProcess(0);
}
