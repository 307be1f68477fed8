// SPDX-License-Identifier: GPL-2.0-or-later
// Mask expansion over an in-memory drive (attributes and listing order under the test's control)
// and over a host drive (relative masks against the current directory).
#include <filesystem>

#include "TestSupport.h"
#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"

namespace ombrix_test {
namespace {

using Names = std::vector<std::string>;

class MaskExpansionTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        volume_ = MountMemory('M');
        volume_->AddFile("a1.dat", {{1, 1}});
        volume_->AddFile("b2.dat", {{2, 1}});
        volume_->AddFile("readme.txt", {{3, 1}});
        volume_->AddFile("hidden.dat", {{4, 1}}, plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_SYSTEM);
        volume_->AddFile("sub\\c3.dat", {{5, 1}});
        volume_->AddFile("sub\\data.dat", {{6, 1}});
        volume_->AddFile("sub\\deep\\d4.dat", {{7, 1}});
        volume_->AddFile("sub\\deep\\a1.dat", {{8, 1}});
        volume_->AddDirectory("hid", plat::FILE_ATTRIBUTE_HIDDEN);
        volume_->AddFile("hid\\e5.dat", {{9, 1}});
        volume_->AddDirectory("sys", plat::FILE_ATTRIBUTE_SYSTEM);
        volume_->AddFile("sys\\f6.dat", {{10, 1}});
        volume_->AddDirectory("data.dat", plat::FILE_ATTRIBUTE_READONLY);
        volume_->AddFile("data.dat\\g7.dat", {{11, 1}});
        volume_->AddFile("sub2\\b2.dat", {{12, 1}});
    }

    Names Expand(const std::string& mask, bool recurse) {
        Names seen;
        ombrix::ProcessMask(mask, recurse, [&](const std::string& name) {
            seen.push_back(name);
            // The search that found the file stays open while the action runs.
            EXPECT_GE(dos::OpenHandleCount(), 1u);
        });
        EXPECT_EQ(dos::OpenHandleCount(), 0u) << "a search was left open";
        return seen;
    }

    MemoryDrive volume_;
};

TEST_F(MaskExpansionTest, MaskTable) {
    struct Case {
        std::string mask;
        bool recurse;
        Names names;
    };
    const Case cases[] = {
        {"M:\\*.dat", false, {"M:\\a1.dat", "M:\\b2.dat", "M:\\hidden.dat"}},
        {"M:\\*.dat", true,
         {"M:\\a1.dat", "M:\\b2.dat", "M:\\hidden.dat", "M:\\sub\\c3.dat", "M:\\sub\\data.dat",
          "M:\\sub\\deep\\d4.dat", "M:\\sub\\deep\\a1.dat", "M:\\data.dat\\g7.dat", "M:\\sub2\\b2.dat"}},
        {"M:*.dat", false, {"M:\\a1.dat", "M:\\b2.dat", "M:\\hidden.dat"}},
        {"M:\\a1.dat", false, {"M:\\a1.dat"}},
        {"M:\\a1.dat", true, {"M:\\a1.dat", "M:\\sub\\deep\\a1.dat"}},
        {"M:\\data.dat", false, {}},
        {"M:\\data.dat", true, {"M:\\sub\\data.dat"}},
        {"M:\\sub", true, {}},
        {"M:\\sub\\", false, {}},
        {"M:\\sub\\", true, {}},
        {"M:", true, {}},
        {"M:\\missing\\*.dat", true, {}},
        {"M:\\*.none", true, {}},
        {"M:\\SUB\\C3.DAT", false, {"M:\\SUB\\c3.dat"}},
        {"M:\\sub\\deep\\..\\c?.dat", false, {"M:\\sub\\c3.dat"}},
        {"M:\\sub\\*", true,
         {"M:\\sub\\c3.dat", "M:\\sub\\data.dat", "M:\\sub\\deep\\d4.dat", "M:\\sub\\deep\\a1.dat"}},
        {"M:\\hid\\*.dat", false, {"M:\\hid\\e5.dat"}},  // named directly, a hidden directory is searched
        {"\\*.dat", false, {}},  // a lone backslash and a pattern begin a network name
        {"m:/sub/c3.dat", false, {"m:\\sub\\c3.dat"}},  // the name handed over is the file found
        {"m:/sub/", true, {}},
        // A NUL ends the mask, as it ends every name the platform reads; the walk must not
        // search one directory while composing names of another.
        {std::string("M:\\sub\0\0\\", 8), true, {}},
        {std::string("M:\\a1.dat\0junk", 14), false, {"M:\\a1.dat"}},
        // "." or ".." as the name part names a directory: no file, and never a name composed
        // below the wrong directory.
        {"M:*/.", false, {}},
        {"M:\\sub\\.", true, {}},
        {"M:\\sub\\deep\\..", false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Expand(c.mask, c.recurse), c.names) << c.mask << (c.recurse ? " -r" : "");
    }
}

TEST_F(MaskExpansionTest, TwoMasksNamingOneFileHandItOverTwice) {
    auto run = RunMain({"-a", "M:\\a1.dat", "M:\\A1.DAT"});
    EXPECT_NE(run.output.find("1\t  M:\\a1.dat\r\n1\t  M:\\a1.dat\r\n"), std::string::npos) << run.output;
}

TEST_F(MaskExpansionTest, RelativeMasksUseTheCurrentDirectory) {
    TempDir dir;
    dir.Write("work/data/x.dat", "x");
    dir.Write("work/y.dat", "y");
    dir.Write("root.dat", "r");
    MapHostDrive('T', dir.path());
    std::filesystem::current_path(dir.path() + "/work");
    EXPECT_EQ(Expand("data\\*.dat", false), Names{"T:\\work\\data\\x.dat"});
    EXPECT_EQ(Expand("*.dat", false), Names{"T:\\work\\y.dat"});
    EXPECT_EQ(Expand("..\\root.dat", false), Names{"T:\\root.dat"});
    // A drive letter and colon alone mean the drive's root, not its current directory.
    EXPECT_EQ(Expand("T:*.dat", false), Names{"T:\\root.dat"});
    // The relative directory part stays relative in subdirectory masks; names come out absolute.
    EXPECT_EQ(Expand("x.dat", true), Names{"T:\\work\\data\\x.dat"});
}

TEST_F(MaskExpansionTest, HostDotFilesAreHiddenAndTheirDirectoriesNotEntered) {
    TempDir dir;
    dir.Write(".profile.dat", "p");
    dir.Write(".cache/c.dat", "c");
    dir.Write("plain/p.dat", "p");
    MapHostDrive('T', dir.path());
    EXPECT_EQ(Expand("T:\\*.dat", true), (Names{"T:\\.profile.dat", "T:\\plain\\p.dat"}));
}

}  // namespace
}  // namespace ombrix_test
