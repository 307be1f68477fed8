// SPDX-License-Identifier: GPL-2.0-or-later
// The entries of the drive table, as links in dosdevices make them: host and NTFS drives, a
// disk's partition named DISK:N, and the entries that lead nowhere usable.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/dos/DriveLink.h"

namespace {

using dos::DriveLink;
using Kind = DriveLink::Kind;

// One row of the table: the text written as the link dosdevices/n:, and what ReadDriveLink must
// report for that entry.
struct LinkCase {
    const char* name;
    const char* text;  // the link's text; relative texts resolve against dosdevices
    Kind kind;
    // Compared only after realpath has resolved it, so a temporary directory reached through a
    // symlink still matches; for a partition entry it names the disk file without the ":N" suffix.
    const char* target;  // below the temporary directory; "" for none
    // The number after the colon for a partition entry, such as 2 for "../disk.img:2"; 0 when the
    // entry names no partition.
    int partition;
    // The errno value expected in link.error; 0 for a usable entry.
    int error;
};

// Test names and messages show the case by its name.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class DriveLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DriveLinkTest, EntryReadsAsItsLinkSays) {
    const LinkCase& c = GetParam();
    ombrix_test::TempDir dir;
    // Every row shares one layout holding each target any row can point at: a directory, a disk
    // image, a file whose name ends in ":2", and a FIFO.
    dir.MakeDir("dosdevices");
    dir.MakeDir("host");
    dir.Write("disk.img", "disk");
    // Because this file exists, "../odd.img:2" resolves to the file itself (partition 0) instead
    // of partition 2 of a missing odd.img.
    dir.Write("odd.img:2", "a file whose own name ends as a partition does");
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    const std::string devices = dir.path() + "/dosdevices";
    // The link text is written verbatim, so the relative "../host" resolves from dosdevices to the
    // sibling directory host.
    ASSERT_EQ(::symlink(c.text, (devices + "/n:").c_str()), 0);

    // The letter 'n' selects the entry named "n:" made just above.
    const DriveLink link = dos::ReadDriveLink(devices, 'n');
    EXPECT_EQ(link.kind, c.kind);
    EXPECT_EQ(link.text, c.text);
    EXPECT_EQ(link.partition, c.partition);
    EXPECT_EQ(link.error, c.error);
    // Broken entries have no target to compare, so the check runs only when the row names one.
    if (*c.target != '\0') {
        char real[PATH_MAX];
        ASSERT_NE(::realpath((dir.path() + "/" + c.target).c_str(), real), nullptr);
        EXPECT_EQ(link.target, real);
    }
}

// A ":b" suffix is expected to give ENOENT like a missing file, while ":0" and an oversized number
// give EINVAL; the last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Links, DriveLinkTest,
    ::testing::Values(LinkCase{"Directory", "../host", Kind::Host, "host", 0, 0},
                      LinkCase{"Image", "../disk.img", Kind::Ntfs, "disk.img", 0, 0},
                      LinkCase{"Partition", "../disk.img:2", Kind::Ntfs, "disk.img", 2, 0},
                      LinkCase{"LogicalPartition", "../disk.img:5", Kind::Ntfs, "disk.img", 5, 0},
                      LinkCase{"FileNamedLikeAPartitionIsItself", "../odd.img:2", Kind::Ntfs, "odd.img:2", 0, 0},
                      LinkCase{"PartitionZero", "../disk.img:0", Kind::Broken, "", 0, EINVAL},
                      LinkCase{"PartitionTooLarge", "../disk.img:99999999", Kind::Broken, "", 0, EINVAL},
                      LinkCase{"NotANumber", "../disk.img:b", Kind::Broken, "", 0, ENOENT},
                      LinkCase{"PartitionOfAMissingDisk", "../none.img:1", Kind::Broken, "", 0, ENOENT},
                      LinkCase{"PartitionOfADirectory", "../host:1", Kind::Broken, "", 0, ENOENT},
                      LinkCase{"Dangling", "../none", Kind::Broken, "", 0, ENOENT},
                      LinkCase{"Fifo", "../fifo", Kind::Broken, "", 0, ENODEV}),
    [](const ::testing::TestParamInfo<LinkCase>& param) { return std::string(param.param.name); });

// With no link for q: at all, the entry is None, which is distinct from Broken.
TEST(DriveLinkTest, NoEntryIsNoDrive) {
    ombrix_test::TempDir dir;
    dir.MakeDir("dosdevices");
    EXPECT_EQ(dos::ReadDriveLink(dir.path() + "/dosdevices", 'q').kind, Kind::None);
}

}  // namespace
