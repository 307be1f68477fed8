// SPDX-License-Identifier: GPL-2.0-or-later
// The contents of files of an NTFS volume as sleuthkit reads them, many files for one opening of
// the volume: what icat gives for each address, without a process and a reading of $MFT per file.
// The crash tests judge hundreds of states of a volume of many files and streams, and one icat per
// file and state was most of their time.
//   usage: tsk_read IMAGE ADDRESS...
// An address is icat's: "INODE" for the file's default data, "INODE-TYPE-ID" for one attribute.
// For each address in order, prints "ADDRESS SIZE\n" followed by SIZE bytes of content, or
// "ADDRESS error\n" when sleuthkit cannot read it. Exit 0; 2 when the volume cannot be opened.
#include <tsk/libtsk.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t kPiece = std::size_t{4} << 20;

// The content at an address as icat gives it (holes and what lies past the initialized size read
// as zeros, compressed units expanded, no slack), read a few MiB at a time rather than walked a
// cluster at a time, which took seconds for the crash tests' big files. False when the address,
// the file or its content cannot be read.
bool Read(TSK_FS_INFO* fs, const char* address, std::string& content) {
    TSK_INUM_T inode = 0;
    TSK_FS_ATTR_TYPE_ENUM type = TSK_FS_ATTR_TYPE_DEFAULT;
    uint8_t typeUsed = 0;
    uint16_t id = 0;
    uint8_t idUsed = 0;
    if (tsk_fs_parse_inum(address, &inode, &type, &typeUsed, &id, &idUsed) != 0) return false;
    TSK_FS_FILE* file = tsk_fs_file_open_meta(fs, nullptr, inode);
    if (file == nullptr) return false;
    const TSK_FS_ATTR* attribute =
        typeUsed != 0 ? tsk_fs_file_attr_get_type(file, type, id, idUsed) : tsk_fs_file_attr_get(file);
    bool ok = attribute != nullptr && attribute->size >= 0;
    if (ok) {
        const auto size = static_cast<std::size_t>(attribute->size);
        content.resize(size);
        for (std::size_t at = 0; ok && at < size;) {
            const std::size_t want = std::min(kPiece, size - at);
            const ssize_t got = tsk_fs_attr_read(attribute, static_cast<TSK_OFF_T>(at), content.data() + at, want,
                                                 TSK_FS_FILE_READ_FLAG_NONE);
            ok = got > 0;
            at += ok ? static_cast<std::size_t>(got) : 0;
        }
    }
    tsk_fs_file_close(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tsk_read IMAGE ADDRESS...\n");
        return 2;
    }
    TSK_IMG_INFO* image = tsk_img_open_sing(argv[1], TSK_IMG_TYPE_RAW, 0);
    if (image == nullptr) {
        tsk_error_print(stderr);
        return 2;
    }
    TSK_FS_INFO* fs = tsk_fs_open_img(image, 0, TSK_FS_TYPE_NTFS);
    if (fs == nullptr) {
        tsk_error_print(stderr);
        tsk_img_close(image);
        return 2;
    }
    std::string content;
    for (int k = 2; k < argc; ++k) {
        content.clear();
        if (Read(fs, argv[k], content)) {
            std::printf("%s %zu\n", argv[k], content.size());
            std::fwrite(content.data(), 1, content.size(), stdout);
        } else {
            tsk_error_reset();
            std::printf("%s error\n", argv[k]);
        }
    }
    tsk_fs_close(fs);
    tsk_img_close(image);
    return std::fflush(stdout) == 0 ? 0 : 2;
}
