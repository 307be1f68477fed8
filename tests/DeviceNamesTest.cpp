// SPDX-License-Identifier: GPL-2.0-or-later
// What the ownership of a volume rests on, where it can go wrong without a device: mount sources
// read out of /proc/self/mountinfo as the kernel writes them (escaped blanks, optional fields),
// and which ranges of one object meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/volumes/devices/DeviceNames.h"

namespace ombrix_test {
namespace {

TEST(DeviceNamesTest, MountSourcesAsTheKernelWritesThem) {
    const std::string text =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "40 28 7:0 / /mnt/my\\040disk rw,relatime shared:7 master:3 - fuseblk /dev/loop0 rw,user_id=0\n"
        "41 28 0:50 / /srv/win rw,relatime - fuse /srv/images/a\\040b\\134c.img rw\n"
        "garbage line\n"
        "42 28 8:17 / /data rw - ext4 /dev/sdb1 rw";  // no newline at the end
    const std::vector<dos::MountSource> mounts = dos::ParseMountInfo(text);
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].source, "proc");
    EXPECT_EQ(mounts[1].source, "/dev/loop0");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/my disk");
    EXPECT_EQ(mounts[2].source, "/srv/images/a b\\c.img");
    EXPECT_EQ(mounts[3].source, "/dev/sdb1");
    EXPECT_EQ(mounts[3].mountPoint, "/data");
}

TEST(DeviceNamesTest, RangesMeetOnlyOnOneObject) {
    using Kind = dos::DeviceRange::Kind;
    const dos::DeviceRange image{Kind::File, 1, 77, 1 << 20, 8 << 20, ""};
    struct Case {
        const char* what;
        dos::DeviceRange other;
        bool meets;
    };
    const Case cases[] = {
        {"the same range", image, true},
        {"the whole file", {Kind::File, 1, 77, 0, -1, ""}, true},
        {"a partition before it", {Kind::File, 1, 77, 0, 1 << 20, ""}, false},
        {"a partition after it", {Kind::File, 1, 77, 9 << 20, 1 << 20, ""}, false},
        {"one byte into it", {Kind::File, 1, 77, (9 << 20) - 1, 10, ""}, true},
        {"another inode", {Kind::File, 1, 78, 0, -1, ""}, false},
        {"another file system", {Kind::File, 2, 77, 0, -1, ""}, false},
        {"a disk with that number", {Kind::Disk, 1, 0, 0, -1, ""}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image.Overlaps(c.other), c.meets) << c.what;
        EXPECT_EQ(c.other.Overlaps(image), c.meets) << c.what << ", the other way";
    }
}

}  // namespace
}  // namespace ombrix_test
