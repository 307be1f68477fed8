// SPDX-License-Identifier: GPL-2.0-or-later
// A signal that asks the program to end ends a walk or an analysis at once, in a child process:
// what it wrote before is flushed, its volumes are released, and it ends as the signal ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "TestSupport.h"
#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"

namespace ombrix_test {
namespace {

// Says on standard error when it is released.
class ReportingVolume : public dos::MemoryVolume {
public:
    ReportingVolume() : MemoryVolume(4096) {}
    bool Release() override {
        plat::WriteError("volume released");
        return true;
    }
};

class InterruptTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        auto volume = std::make_shared<ReportingVolume>();
        volume->AddFile("a.dat", {{1, 1}});
        volume->AddFile("b.dat", {{2, 1}});
        volume->AddFile("sub\\c.dat", {{3, 1}});
        volume->AddFile("sub\\deep\\d.dat", {{4, 1}});
        dos::MountVolume('M', volume);
    }
};

TEST_F(InterruptTest, ASignalEndsAWalkOrAnAnalysisBeforeItsNextStep) {
    struct Case {
        const char* what;
        // What the action does with the first file it gets, right after the signal came.
        std::function<void(const std::string&)> afterSignal;
        const char* output;  // standard output and standard error of the run, as a pattern
    };
    const Case cases[] = {
        {"walk", [](const std::string&) {}, "^written before\r\nvolume released\n$"},
        {"analysis", [](const std::string& name) { ombrix::AnalyzeFile(name); },
         "^written before\r\nvolume released\n$"},
        {"defragmentation", [](const std::string& name) { ombrix::DefragmentAndReport(name); },
         "^written before\r\nDefragmenting file: M:.a\\.dat\r\nvolume released\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                ::dup2(STDERR_FILENO, STDOUT_FILENO);  // what the run wrote, where the test reads it
                plat::WriteLine("written before");
                bool first = true;
                auto wentOn = [] {
                    plat::WriteLine("went on after the signal");
                    plat::FlushOutput();
                    std::_Exit(0);
                };
                ombrix::ProcessMask("M:\\*.dat", true, [&](const std::string& name) {
                    if (!first) wentOn();
                    first = false;
                    ::raise(SIGINT);
                    c.afterSignal(name);
                });
                wentOn();
            },
            ::testing::KilledBySignal(SIGINT), c.output)
            << c.what;
    }
}

}  // namespace
}  // namespace ombrix_test
