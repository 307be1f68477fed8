// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/fuzz/FuzzSupport.h"

#include <stdlib.h>
#include <unistd.h>

namespace ombrix_fuzz {

namespace {

// Filled by the output capture set up in InitOnce, and emptied only by TakeOutput.
std::string output;

}  // namespace

// The static flag makes every call after the first return at once, so the temporary prefix,
// namespace and handlers are set up a single time per fuzzing process.
void InitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    char prefix[] = "/tmp/ombrix-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique name and creates that directory; without it the
    // run cannot be kept off the host, so it aborts.
    if (::mkdtemp(prefix) == nullptr) std::abort();
    ::setenv("OMBRIX_PREFIX", prefix, 1);  // no dosdevices: no drive but the ones mounted here
    // The process id in the prefix keeps lock and object names apart when several fuzzing
    // processes run side by side.
    dos::SetObjectNamespace("ombrix-fuzz-" + std::to_string(::getpid()) + "-");
    // Throwing ProcessExit unwinds the target's run back to LLVMFuzzerTestOneInput, which catches
    // it, instead of ending the fuzzer.
    dos::SetExitHandler([](plat::UINT code) { throw ProcessExit{code}; });
    dos::CaptureOutput(&output);
}

// Each call builds a new 4096-cluster volume, so no state carries over from the previous input.
// The runs of a.dat, c.dat and d.dat are listed out of cluster order, which makes those files
// fragmented.
std::shared_ptr<dos::MemoryVolume> MountTree() {
    auto volume = std::make_shared<dos::MemoryVolume>(4096);
    volume->AddDirectory("data");
    volume->AddDirectory("data\\sub");
    volume->AddDirectory("data\\sub\\deep");
    volume->AddDirectory("data\\hidden", plat::FILE_ATTRIBUTE_HIDDEN);
    volume->AddDirectory("data\\system", plat::FILE_ATTRIBUTE_SYSTEM);
    volume->AddDirectory("dots.dir");
    volume->AddFile("data\\a.dat", {{100, 4}, {300, 4}, {200, 2}});
    volume->AddFile("data\\b.txt", {{400, 8}});
    volume->AddFile("data\\hid.dat", {{500, 2}, {600, 2}}, plat::FILE_ATTRIBUTE_HIDDEN);
    volume->AddFile("data\\sys.dat", {{700, 1}}, plat::FILE_ATTRIBUTE_SYSTEM);
    volume->AddFile("data\\sparse.dat", {{-1, 16}, {800, 4}, {-1, 4}, {804, 4}});
    volume->AddResidentFile("data\\tiny.dat", "x");
    volume->AddFile("data\\sub\\c.dat", {{900, 3}, {950, 3}});
    volume->AddFile("data\\sub\\deep\\d.dat", {{1000, 2}, {1100, 2}, {1200, 2}});
    volume->AddFile("data\\hidden\\e.dat", {{1300, 2}, {1400, 2}});
    volume->AddFile("data\\system\\f.dat", {{1500, 2}});
    volume->AddFile("dots.dir\\no extension", {{1600, 1}, {1700, 1}});
    volume->AddFile("dots.dir\\many.dots.in.name", {{1800, 1}});
    volume->AddFile("huge.bin", {{2000, 1000}, {3500, 1000}});
    dos::MountVolume('M', volume);
    dos::MountVolume('Z', std::make_shared<dos::MemoryVolume>(64));
    return volume;
}

std::string TakeOutput() {
    std::string taken;
    // Swapping leaves the captured buffer empty, so the next call returns only output written
    // after this one.
    taken.swap(output);
    return taken;
}

}  // namespace ombrix_fuzz
