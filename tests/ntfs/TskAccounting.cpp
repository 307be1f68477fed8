// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster accounting of an NTFS volume as sleuthkit reads it, sharing no code with libntfs-3g
// (which Ombrix moves clusters with) nor with ntfsresize (the other judge): every run of every
// attribute of every file in use, the attribute lists followed, against the bits of $Bitmap.
//   usage: tsk_accounting IMAGE [OFFSET_BYTES]
// Prints "leaked N" (marked in use, referred to by nothing), "lost N" (referred to, marked free),
// "shared N" (referred to twice) and "broken N" (files whose mapping sleuthkit cannot read whole),
// then the first few of each. Exit 0 when nothing is lost, shared or broken; 1 when something is;
// 2 when the volume cannot be opened as NTFS at all.
#include <tsk/libtsk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Finding {
    std::uint64_t count = 0;
    std::vector<std::string> examples;

    void Add(const std::string& what) {
        if (count++ < 5) examples.push_back(what);
    }
};

struct Accounting {
    std::vector<std::uint8_t> referred;  // per cluster: 0, 1, or 2 for twice or more
    std::vector<TSK_INUM_T> owner;
    Finding leaked, lost, shared, broken;
};

// The MFT record size, from the boot sector: a positive value counts clusters, a negative one is
// the log2 of the size in bytes.
std::uint64_t MftRecordSize(TSK_FS_INFO* fs) {
    char boot[512];
    if (tsk_fs_read(fs, 0, boot, sizeof boot) != static_cast<ssize_t>(sizeof boot)) return 0;
    const auto perRecord = static_cast<std::int8_t>(boot[0x40]);
    if (perRecord < 0) return std::uint64_t{1} << -perRecord;
    return static_cast<std::uint64_t>(perRecord) * fs->block_size;
}

// An extent record carries a part of its base record's attributes, which sleuthkit reads with the
// base: counted there, not again on its own.
bool IsExtentRecord(TSK_FS_FILE* mft, std::uint64_t recordSize, TSK_INUM_T inum) {
    unsigned char base[8];
    const auto at = static_cast<TSK_OFF_T>(inum * recordSize + 0x20);
    if (tsk_fs_file_read(mft, at, reinterpret_cast<char*>(base), sizeof base, TSK_FS_FILE_READ_FLAG_NONE) !=
        static_cast<ssize_t>(sizeof base))
        return false;
    std::uint64_t reference = 0;
    for (int i = 5; i >= 0; --i) reference = (reference << 8) | base[i];  // 48-bit record number
    return reference != 0;
}

void Refer(Accounting& a, TSK_INUM_T inum, const TSK_FS_ATTR* attr, TSK_DADDR_T cluster) {
    const std::string where = std::to_string(cluster) + " (record " + std::to_string(inum) + ", attribute " +
                              std::to_string(attr->type) + "-" + std::to_string(attr->id) + ")";
    if (cluster >= a.referred.size()) {
        a.broken.Add("cluster " + where + " beyond the volume");
        return;
    }
    if (a.referred[cluster] == 0) {
        a.referred[cluster] = 1;
        a.owner[cluster] = inum;
    } else if (a.referred[cluster] == 1) {
        a.referred[cluster] = 2;
        a.shared.Add("cluster " + where + ", also record " + std::to_string(a.owner[cluster]));
    }
}

void ReferFile(Accounting& a, TSK_FS_FILE* file, TSK_INUM_T inum) {
    const int count = tsk_fs_file_attr_getsize(file);
    if (count < 0) {
        a.broken.Add("record " + std::to_string(inum) + ": attributes unreadable");
        return;
    }
    for (int i = 0; i < count; ++i) {
        const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(file, i);
        if (attr == nullptr) {
            a.broken.Add("record " + std::to_string(inum) + ": attribute " + std::to_string(i) + " unreadable");
            continue;
        }
        if ((attr->flags & TSK_FS_ATTR_NONRES) == 0) continue;
        for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run != nullptr; run = run->next) {
            if (run->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) {
                a.broken.Add("record " + std::to_string(inum) + ": attribute " + std::to_string(attr->type) + "-" +
                             std::to_string(attr->id) + " has no mapping for VCN " + std::to_string(run->offset));
                continue;
            }
            if (run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) continue;
            for (TSK_DADDR_T c = 0; c < run->len; ++c) Refer(a, inum, attr, run->addr + c);
        }
    }
}

void Print(const char* name, const Finding& f) {
    std::printf("%s %llu\n", name, static_cast<unsigned long long>(f.count));
    for (const auto& e : f.examples) std::printf("  %s %s\n", name, e.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: tsk_accounting IMAGE [OFFSET_BYTES]\n");
        return 2;
    }
    const TSK_OFF_T offset = argc == 3 ? std::strtoll(argv[2], nullptr, 10) : 0;
    TSK_IMG_INFO* img = tsk_img_open_sing(argv[1], TSK_IMG_TYPE_RAW, 0);
    TSK_FS_INFO* fs = img ? tsk_fs_open_img(img, offset, TSK_FS_TYPE_NTFS) : nullptr;
    if (fs == nullptr) {
        std::fprintf(stderr, "tsk_accounting: %s: not an NTFS volume sleuthkit can open: %s\n", argv[1],
                     tsk_error_get());
        if (img) tsk_img_close(img);
        return 2;
    }
    Accounting a;
    a.referred.assign(fs->block_count, 0);
    a.owner.assign(fs->block_count, 0);

    TSK_FS_FILE* mft = tsk_fs_file_open_meta(fs, nullptr, 0);
    const std::uint64_t recordSize = MftRecordSize(fs);
    if (mft == nullptr || recordSize == 0) {
        std::fprintf(stderr, "tsk_accounting: %s: the MFT cannot be read\n", argv[1]);
        if (mft) tsk_fs_file_close(mft);
        tsk_fs_close(fs);
        tsk_img_close(img);
        return 2;
    }
    for (TSK_INUM_T inum = fs->first_inum; inum < TSK_FS_ORPHANDIR_INUM(fs); ++inum) {
        if (IsExtentRecord(mft, recordSize, inum)) continue;
        TSK_FS_FILE* file = tsk_fs_file_open_meta(fs, nullptr, inum);
        if (file == nullptr || file->meta == nullptr) {
            tsk_error_reset();
            if (file) tsk_fs_file_close(file);
            continue;  // a record not in use, or one sleuthkit sees nothing in
        }
        if (file->meta->flags & TSK_FS_META_FLAG_ALLOC) ReferFile(a, file, inum);
        tsk_fs_file_close(file);
    }
    tsk_fs_file_close(mft);

    TSK_FS_FILE* bitmap = tsk_fs_file_open_meta(fs, nullptr, 6);
    std::vector<char> bits((fs->block_count + 7) / 8);
    const bool bitmapRead = bitmap != nullptr && tsk_fs_file_read(bitmap, 0, bits.data(), bits.size(),
                                                                  TSK_FS_FILE_READ_FLAG_NONE) ==
                                                     static_cast<ssize_t>(bits.size());
    if (bitmap) tsk_fs_file_close(bitmap);
    if (!bitmapRead) {
        std::fprintf(stderr, "tsk_accounting: %s: $Bitmap cannot be read\n", argv[1]);
        tsk_fs_close(fs);
        tsk_img_close(img);
        return 2;
    }
    for (TSK_DADDR_T c = 0; c < fs->block_count; ++c) {
        const bool inUse = (static_cast<unsigned char>(bits[c / 8]) >> (c % 8)) & 1;
        if (inUse && a.referred[c] == 0) a.leaked.Add("cluster " + std::to_string(c));
        if (!inUse && a.referred[c] != 0)
            a.lost.Add("cluster " + std::to_string(c) + " (record " + std::to_string(a.owner[c]) + ")");
    }
    tsk_fs_close(fs);
    tsk_img_close(img);

    Print("leaked", a.leaked);
    Print("lost", a.lost);
    Print("shared", a.shared);
    Print("broken", a.broken);
    return a.lost.count || a.shared.count || a.broken.count ? 1 : 0;
}
