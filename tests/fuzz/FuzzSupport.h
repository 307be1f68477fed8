// SPDX-License-Identifier: GPL-2.0-or-later
// What every fuzz target shares: the process set up once so that nothing reaches the host (an
// empty drive table, Z: replaced by an in-memory volume, output captured, exits thrown), a small
// in-memory tree to walk, and a check that stops the run on a broken invariant.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "tests/doubles/MemoryVolume.h"

namespace ombrix_fuzz {

// What ExitProcess throws instead of ending the fuzzer.
struct ProcessExit {
    unsigned code;
};

// Once per process: a private, empty drive table and lock namespace, captured output.
void InitOnce();

// Mounts a fresh in-memory volume at M: holding a small tree (plain, fragmented, resident,
// hidden and system files, hidden and system directories, nested levels), and an empty one at Z:.
std::shared_ptr<dos::MemoryVolume> MountTree();

// The output captured since the last call, taken away.
std::string TakeOutput();

// A broken invariant: report it and abort, so the fuzzer keeps the input.
[[noreturn]] inline void Broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "broken invariant: %s %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace ombrix_fuzz
