// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster accounting of an NTFS volume as sleuthkit reads it, sharing no code with libntfs-3g
// (which Ombrix moves clusters with) nor with ntfsresize (the other judge): every run of every
// attribute of every file in use, the attribute lists followed, against the bits of $Bitmap.
//   usage: tsk_accounting IMAGE [OFFSET_BYTES]
// Prints "leaked N" (marked in use, referred to by nothing), "lost N" (referred to, marked free),
// "shared N" (referred to twice) and "broken N" (files whose mapping cannot be read whole), then the
// first few of each. Exit 0 when nothing is lost, shared or broken; 1 when something is; 2 when the
// volume cannot be opened as NTFS at all.
//
// Which reader reads which file: sleuthkit reads every file, and for those it reads short
// tests/ntfs/ntfs_raw.py (a reader of its own, sharing no code with sleuthkit, libntfs-3g or
// ntfsresize) gives the runs instead. Sleuthkit follows at most 256 extent records of a file and
// tells at most 255 attributes apart in an attribute list, and drops the rest of the mapping without
// a word: its clusters would count as leaked. So a file is read raw when its attribute list names
// more extent records or attributes than that, or when the runs sleuthkit gives of an attribute end
// before the clusters the attribute allocates. A file the raw reader cannot read whole either is
// broken, and counted as far as sleuthkit reads it. $MFT read short is broken too: sleuthkit cannot
// open the records past what it maps, so their files go unjudged.
//
// Memory follows the runs, not the volume: the runs are sorted and swept for overlaps, and $Bitmap
// is read a window at a time.
#include <tsk/libtsk.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kExamples = 5;
constexpr std::uint64_t kSleuthkitExtentRecords = 256;
constexpr std::uint64_t kSleuthkitAttributes = 255;
constexpr std::size_t kBitmapWindow = std::size_t{1} << 20;  // bytes: 8 Mi clusters a read

struct Finding {
    std::uint64_t count = 0;
    std::vector<std::string> examples;

    bool WantsExamples() const { return count < kExamples; }
    void Add(const std::string& what) {
        if (count++ < kExamples) examples.push_back(what);
    }
};

struct Run {
    std::uint64_t lcn;
    std::uint64_t length;
    std::uint64_t inum;
    std::uint32_t type;
    std::uint32_t id;
};

struct Accounting {
    std::uint64_t clusters = 0;
    std::vector<Run> runs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> referred;  // [first, end), merged, sorted
    Finding leaked, lost, shared, broken;
};

std::string Where(const Run& r, std::uint64_t cluster) {
    return std::to_string(cluster) + " (record " + std::to_string(r.inum) + ", attribute " + std::to_string(r.type) +
           "-" + std::to_string(r.id) + ")";
}

// Adds count clusters from `first` on to a finding: the first few one by one, the rest as a number.
template <typename Example>
void AddClusters(Finding& f, std::uint64_t first, std::uint64_t count, Example example) {
    for (std::uint64_t k = 0; k < count; ++k) {
        if (!f.WantsExamples()) {
            f.count += count - k;
            return;
        }
        f.Add(example(first + k));
    }
}

void AddRun(Accounting& a, Run r) {
    if (r.lcn >= a.clusters || r.length > a.clusters - r.lcn) {
        const std::uint64_t from = std::max(r.lcn, a.clusters);
        AddClusters(a.broken, from, r.length - (from - r.lcn),
                    [&](std::uint64_t c) { return "cluster " + Where(r, c) + " beyond the volume"; });
        r.length = from - r.lcn;
    }
    if (r.length > 0) a.runs.push_back(r);
}

// The MFT record size, from the boot sector: a positive value counts clusters, a negative one is
// the log2 of the size in bytes.
std::uint64_t MftRecordSize(TSK_FS_INFO* fs) {
    char boot[512];
    if (tsk_fs_read(fs, 0, boot, sizeof boot) != static_cast<ssize_t>(sizeof boot)) return 0;
    const auto perRecord = static_cast<std::int8_t>(boot[0x40]);
    if (perRecord < 0) return std::uint64_t{1} << -perRecord;
    return static_cast<std::uint64_t>(perRecord) * fs->block_size;
}

std::uint64_t Little(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// An extent record carries a part of its base record's attributes, which sleuthkit reads with the
// base: counted there, not again on its own.
bool IsExtentRecord(TSK_FS_FILE* mft, std::uint64_t recordSize, TSK_INUM_T inum) {
    unsigned char base[8];
    const auto at = static_cast<TSK_OFF_T>(inum * recordSize + 0x20);
    if (tsk_fs_file_read(mft, at, reinterpret_cast<char*>(base), sizeof base, TSK_FS_FILE_READ_FLAG_NONE) !=
        static_cast<ssize_t>(sizeof base))
        return false;
    return Little(base, 6) != 0;  // 48-bit record number
}

// Whether the attribute list names more extent records or attributes than sleuthkit follows.
bool ListBeyondSleuthkit(const TSK_FS_ATTR* list, TSK_INUM_T inum) {
    if (list->size <= 0) return false;
    if (list->size > (TSK_OFF_T{1} << 26)) return true;  // no list is that long: the raw reader says why
    std::vector<char> data(static_cast<std::size_t>(list->size));
    if (tsk_fs_attr_read(list, 0, data.data(), data.size(), TSK_FS_FILE_READ_FLAG_NONE) !=
        static_cast<ssize_t>(data.size())) {
        tsk_error_reset();
        return true;  // let the raw reader say what is wrong with it
    }
    std::set<std::uint64_t> records;
    std::set<std::string> attributes;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t at = 0; at + 0x1A <= data.size();) {
        const std::uint64_t length = Little(p + at + 4, 2);
        const std::size_t nameLength = p[at + 6], nameAt = p[at + 7];
        if (length < 0x1A || at + length > data.size() || nameAt + 2 * nameLength > length) break;
        const std::uint64_t record = Little(p + at + 0x10, 6);
        if (record != inum) records.insert(record);
        attributes.insert(std::string(reinterpret_cast<const char*>(p + at), 4) +
                          std::string(reinterpret_cast<const char*>(p + at + nameAt), 2 * nameLength));
        at += length;
    }
    return records.size() > kSleuthkitExtentRecords || attributes.size() > kSleuthkitAttributes;
}

// Whether sleuthkit's reading of the file's mapping may have been cut short.
bool SleuthkitReadsShort(TSK_FS_FILE* file, TSK_INUM_T inum, std::uint64_t clusterSize) {
    const int count = tsk_fs_file_attr_getsize(file);
    for (int i = 0; i < count; ++i) {
        const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(file, i);
        if (attr == nullptr) continue;
        if (attr->type == TSK_FS_ATTR_TYPE_NTFS_ATTRLIST && ListBeyondSleuthkit(attr, inum)) return true;
        // No runs at all: sleuthkit drops the one hole that maps $BadClus's $Bad over the volume.
        const TSK_FS_ATTR_RUN* last = attr->nrd.run_end;
        if ((attr->flags & TSK_FS_ATTR_NONRES) == 0 || attr->nrd.allocsize <= 0 || last == nullptr) continue;
        const std::uint64_t allocated = (static_cast<std::uint64_t>(attr->nrd.allocsize) + clusterSize - 1) / clusterSize;
        if (last->offset + last->len < allocated) return true;
    }
    return false;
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
            AddRun(a, {run->addr, run->len, inum, static_cast<std::uint32_t>(attr->type), attr->id});
        }
    }
}

// The raw reader beside this file's source.
std::string RawReader() {
    const std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/') + 1) + "ntfs_raw.py";
}

// The runs of the files sleuthkit reads short, from the raw reader: "run INODE TYPE ID LCN LENGTH"
// lines, then "whole INODE", or "broken INODE WHAT". A file it cannot read whole either is broken,
// and counted with what sleuthkit read of it (in `partial`).
void ReferRaw(Accounting& a, const Accounting& partial, const char* image, TSK_OFF_T offset,
              const std::vector<TSK_INUM_T>& inums) {
    std::vector<std::string> args = {"python3", RawReader(), "clusters", image, std::to_string(offset)};
    for (TSK_INUM_T inum : inums) args.push_back(std::to_string(inum));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::string out;
    int status = -1;
    int pipeFds[2];
    if (pipe(pipeFds) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        char buffer[65536];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        close(pipeFds[0]);
        if (spawned == 0) waitpid(pid, &status, 0);
    }

    std::set<std::uint64_t> whole, answered;
    std::istringstream lines(status == 0 ? out : std::string());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        std::uint64_t inum = 0;
        words >> kind >> inum;
        if (kind == "run") {
            Run r{0, 0, inum, 0, 0};
            words >> r.type >> r.id >> r.lcn >> r.length;
            if (words) AddRun(a, r);
        } else if (kind == "whole") {
            whole.insert(inum);
            answered.insert(inum);
        } else if (kind == "broken") {
            std::string what;
            std::getline(words, what);
            a.broken.Add("record " + std::to_string(inum) + " read raw:" + what);
            answered.insert(inum);
        }
    }
    for (TSK_INUM_T inum : inums)
        if (answered.count(inum) == 0)
            a.broken.Add("record " + std::to_string(inum) + ": read short by sleuthkit, and " + RawReader() +
                         " cannot read it");
    for (const Run& r : partial.runs)
        if (whole.count(r.inum) == 0) a.runs.push_back(r);
}

// Overlaps of the runs, found in one sweep over them sorted; their union, merged.
void Sweep(Accounting& a) {
    std::sort(a.runs.begin(), a.runs.end(), [](const Run& x, const Run& y) { return x.lcn < y.lcn; });
    std::uint64_t reach = 0, sharedTo = 0;
    std::size_t reacher = 0;  // the run seen so far that ends last
    for (std::size_t i = 0; i < a.runs.size(); ++i) {
        const Run& r = a.runs[i];
        const std::uint64_t end = r.lcn + r.length;
        if (r.lcn < reach) {
            // The reacher covers [r.lcn, reach): every cluster there is referred to twice.
            const std::uint64_t from = std::max(r.lcn, sharedTo), to = std::min(end, reach);
            const std::uint64_t other = a.runs[reacher].inum;
            if (from < to) {  // else counted with an earlier run
                AddClusters(a.shared, from, to - from, [&](std::uint64_t c) {
                    return "cluster " + Where(r, c) + ", also record " + std::to_string(other);
                });
                sharedTo = to;
            }
        }
        if (!a.referred.empty() && r.lcn <= a.referred.back().second)
            a.referred.back().second = std::max(a.referred.back().second, end);
        else
            a.referred.emplace_back(r.lcn, end);
        if (end > reach) {
            reach = end;
            reacher = i;
        }
    }
}

std::uint64_t OwnerOf(const Accounting& a, std::uint64_t cluster) {
    for (const Run& r : a.runs)
        if (r.lcn <= cluster && cluster - r.lcn < r.length) return r.inum;
    return 0;
}

// Counts the clusters in [from, to) whose bit is `set`, a word at a time; bits[0] holds cluster base.
template <typename Example>
void Tally(const unsigned char* bits, std::uint64_t base, std::uint64_t from, std::uint64_t to, bool set, Finding& f,
           Example example) {
    for (std::uint64_t c = from; c < to;) {
        const std::uint64_t rel = c - base;
        const unsigned shift = static_cast<unsigned>(rel % 64);
        const std::uint64_t take = std::min<std::uint64_t>(64 - shift, to - c);
        std::uint64_t word = Little(bits + rel / 64 * 8, 8);
        if (!set) word = ~word;
        word >>= shift;
        if (take < 64) word &= (std::uint64_t{1} << take) - 1;
        while (word != 0 && f.WantsExamples()) {
            f.Add(example(c + static_cast<std::uint64_t>(__builtin_ctzll(word))));
            word &= word - 1;
        }
        f.count += static_cast<std::uint64_t>(__builtin_popcountll(word));
        c += take;
    }
}

// $Bitmap against the referred clusters, a window at a time. False when it cannot be read whole.
bool CompareBitmap(Accounting& a, TSK_FS_FILE* bitmap) {
    const std::uint64_t bytes = (a.clusters + 7) / 8;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBitmapWindow, bytes));
    std::vector<unsigned char> window(size + 8);  // a word past the end, for Tally's last load
    std::size_t k = 0;
    for (std::uint64_t at = 0; at < bytes; at += size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - at));
        std::fill(window.begin(), window.end(), 0);
        if (tsk_fs_file_read(bitmap, static_cast<TSK_OFF_T>(at), reinterpret_cast<char*>(window.data()), n,
                             TSK_FS_FILE_READ_FLAG_NONE) != static_cast<ssize_t>(n))
            return false;
        const std::uint64_t base = at * 8, last = std::min(base + std::uint64_t{n} * 8, a.clusters);
        for (std::uint64_t c = base; c < last;) {
            while (k < a.referred.size() && a.referred[k].second <= c) ++k;
            if (k < a.referred.size() && a.referred[k].first <= c) {
                const std::uint64_t to = std::min(a.referred[k].second, last);
                Tally(window.data(), base, c, to, false, a.lost, [&](std::uint64_t x) {
                    return "cluster " + std::to_string(x) + " (record " + std::to_string(OwnerOf(a, x)) + ")";
                });
                c = to;
            } else {
                const std::uint64_t to = k < a.referred.size() ? std::min(a.referred[k].first, last) : last;
                Tally(window.data(), base, c, to, true, a.leaked,
                      [](std::uint64_t x) { return "cluster " + std::to_string(x); });
                c = to;
            }
        }
    }
    return true;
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
    a.clusters = fs->block_count;

    TSK_FS_FILE* mft = tsk_fs_file_open_meta(fs, nullptr, 0);
    const std::uint64_t recordSize = MftRecordSize(fs);
    if (mft == nullptr || recordSize == 0) {
        std::fprintf(stderr, "tsk_accounting: %s: the MFT cannot be read\n", argv[1]);
        if (mft) tsk_fs_file_close(mft);
        tsk_fs_close(fs);
        tsk_img_close(img);
        return 2;
    }
    std::vector<TSK_INUM_T> readRaw;
    Accounting partial;  // what sleuthkit reads of those
    partial.clusters = a.clusters;
    for (TSK_INUM_T inum = fs->first_inum; inum < TSK_FS_ORPHANDIR_INUM(fs); ++inum) {
        if (IsExtentRecord(mft, recordSize, inum)) continue;
        TSK_FS_FILE* file = tsk_fs_file_open_meta(fs, nullptr, inum);
        if (file == nullptr || file->meta == nullptr) {
            tsk_error_reset();
            if (file) tsk_fs_file_close(file);
            continue;  // a record not in use, or one sleuthkit sees nothing in
        }
        if (file->meta->flags & TSK_FS_META_FLAG_ALLOC) {
            const bool readsShort = SleuthkitReadsShort(file, inum, fs->block_size);
            if (readsShort) readRaw.push_back(inum);
            ReferFile(readsShort ? partial : a, file, inum);
        }
        tsk_fs_file_close(file);
    }
    tsk_fs_file_close(mft);
    if (!readRaw.empty() && readRaw.front() == 0)
        a.broken.Add("record 0: sleuthkit reads $MFT short, the files in records past its reach go unjudged");
    if (!readRaw.empty()) {
        std::string which;
        for (std::size_t i = 0; i < readRaw.size() && i < kExamples; ++i) which += " " + std::to_string(readRaw[i]);
        std::fprintf(stderr, "tsk_accounting: %s: files sleuthkit reads short, read raw: %zu (records%s%s)\n",
                     argv[1], readRaw.size(), which.c_str(), readRaw.size() > kExamples ? " ..." : "");
        ReferRaw(a, partial, argv[1], offset, readRaw);
    }
    Sweep(a);

    TSK_FS_FILE* bitmap = tsk_fs_file_open_meta(fs, nullptr, 6);
    const bool bitmapRead = bitmap != nullptr && CompareBitmap(a, bitmap);
    if (bitmap) tsk_fs_file_close(bitmap);
    tsk_fs_close(fs);
    tsk_img_close(img);
    if (!bitmapRead) {
        std::fprintf(stderr, "tsk_accounting: %s: $Bitmap cannot be read\n", argv[1]);
        return 2;
    }

    Print("leaked", a.leaked);
    Print("lost", a.lost);
    Print("shared", a.shared);
    Print("broken", a.broken);
    return a.lost.count || a.shared.count || a.broken.count ? 1 : 0;
}
