// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/doubles/MemoryVolume.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "platform/dos/Dos.h"

namespace dos {

using namespace plat;

// A node is either a directory with children, or a file holding cluster runs and/or resident
// bytes; data is what reads return and listings report as size.
struct MemoryVolume::Node {
    std::string name;
    bool directory = false;
    DWORD attributes = 0;
    std::vector<std::unique_ptr<Node>> children;  // in creation order: the volume's listing order
    std::vector<Run> runs;
    bool resident = false;
    std::string data;

    // Names compare case-insensitively byte by byte after a length check; the first match in
    // creation order is returned, with a linear search.
    Node* Child(const std::string& wanted) const {
        for (const auto& child : children) {
            if (child->name.size() == wanted.size() &&
                std::equal(wanted.begin(), wanted.end(), child->name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return child.get();
            }
        }
        return nullptr;
    }
};

namespace {

// The reader refers to the directory node, so it must not outlive the volume. index_ walks
// children in creation order.
class MemoryDirReader : public DirReader {
public:
    explicit MemoryDirReader(const MemoryVolume::Node& dir) : dir_(dir) {}
    bool Next(DirEntry& entry) override;

private:
    const MemoryVolume::Node& dir_;
    std::size_t index_ = 0;
};

class MemoryFile : public VolFile {
public:
    explicit MemoryFile(MemoryVolume::Node& file) : node(file) {}
    DWORD Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) override;
    MemoryVolume::Node& node;
};

// Sums run lengths, giving the file's span in VCNs.
std::int64_t SpanOf(const std::vector<MemoryVolume::Run>& runs) {
    std::int64_t total = 0;
    for (const auto& run : runs) total += run.length;
    return total;
}

}  // namespace

bool MemoryDirReader::Next(DirEntry& entry) {
    if (index_ >= dir_.children.size()) return false;
    const auto& child = *dir_.children[index_++];
    entry.name = child.name;
    // The directory attribute comes from the directory flag, added to whatever attributes the node
    // was created with.
    entry.attributes = child.attributes | (child.directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    entry.size = child.data.size();
    return true;
}

// Copies as much as remains past offset: with 10 bytes of data, offset 8 and size 5 give done 2.
// An offset at or past the end gives done 0, still with result 0.
DWORD MemoryFile::Read(std::uint64_t offset, void* buffer, DWORD size, DWORD& done) {
    done = 0;
    if (offset < node.data.size()) {
        done = static_cast<DWORD>(std::min<std::uint64_t>(size, node.data.size() - offset));
        std::memcpy(buffer, node.data.data() + offset, done);
    }
    return 0;
}

MemoryVolume::MemoryVolume(std::int64_t clusters, UINT driveType)
    : bitmap_(clusters), driveType_(driveType), root_(std::make_unique<Node>()) {
    root_->directory = true;
}

MemoryVolume::~MemoryVolume() = default;

// An empty path yields the root. Passing through a file fails with nullptr.
MemoryVolume::Node* MemoryVolume::Find(const VolumePath& path) const {
    Node* node = root_.get();
    for (const auto& part : path) {
        if (!node->directory) return nullptr;
        node = node->Child(part);
        if (node == nullptr) return nullptr;
    }
    return node;
}

MemoryVolume::Node& MemoryVolume::Create(const std::string& path, bool directory, DWORD attributes) {
    VolumePath parts = SplitComponents(path);
    if (parts.empty()) throw std::invalid_argument("empty path");
    Node* parent = root_.get();
    // Missing intermediate directories are created with attributes 0, appended after existing
    // children.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Node* next = parent->Child(parts[i]);
        if (next == nullptr) {
            auto dir = std::make_unique<Node>();
            dir->name = parts[i];
            dir->directory = true;
            next = dir.get();
            parent->children.push_back(std::move(dir));
        }
        parent = next;
    }
    // An existing last component, matched case-insensitively, is an error rather than a
    // replacement.
    if (parent->Child(parts.back()) != nullptr) throw std::invalid_argument("exists: " + path);
    auto node = std::make_unique<Node>();
    node->name = parts.back();
    node->directory = directory;
    node->attributes = attributes;
    Node& created = *node;
    parent->children.push_back(std::move(node));
    return created;
}

void MemoryVolume::AddDirectory(const std::string& path, DWORD attributes) { Create(path, true, attributes); }

void MemoryVolume::AddFile(const std::string& path, const std::vector<Run>& runs, DWORD attributes) {
    Node& node = Create(path, false, attributes);
    node.runs = runs;
    for (const auto& run : runs) {
        // Runs with a negative lcn take no clusters, so only runs with lcn >= 0 mark the bitmap.
        if (run.lcn >= 0) MarkUsed(run.lcn, run.length);
    }
}

void MemoryVolume::AddResidentFile(const std::string& path, const std::string& data, DWORD attributes) {
    Node& node = Create(path, false, attributes);
    // Resident files mark no clusters, and QueryRuns reports end of file for them.
    node.resident = true;
    node.data = data;
}

void MemoryVolume::SetData(const std::string& path, const std::string& data) {
    Node* node = Find(SplitComponents(path));
    if (node == nullptr) throw std::invalid_argument("no file: " + path);
    // Replaces the bytes of any existing node, resident or not, without touching runs or the
    // bitmap.
    node->data = data;
}

std::vector<MemoryVolume::Run> MemoryVolume::Runs(const std::string& path) const {
    Node* node = Find(SplitComponents(path));
    if (node == nullptr) throw std::invalid_argument("no file: " + path);
    return node->runs;
}

void MemoryVolume::MarkUsed(std::int64_t lcn, std::int64_t count) { bitmap_.Mark(lcn, count, true); }

void MemoryVolume::MarkFree(std::int64_t lcn, std::int64_t count) { bitmap_.Mark(lcn, count, false); }

bool MemoryVolume::IsUsed(std::int64_t lcn) const { return bitmap_.IsUsed(lcn); }

std::unique_ptr<DirReader> MemoryVolume::OpenDirectory(const VolumePath& dir, DWORD& error) {
    Node* node = Find(dir);
    // Both a missing node and a file report ERROR_PATH_NOT_FOUND.
    if (node == nullptr || !node->directory) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    error = 0;
    return std::make_unique<MemoryDirReader>(*node);
}

std::unique_ptr<VolFile> MemoryVolume::OpenFile(const VolumePath& path, DWORD /*access*/, DWORD /*share*/,
                                                DWORD& error) {
    // access and share are ignored, so this volume never refuses for sharing. path must hold at
    // least one component, the last being the file.
    Node* parent = Find(VolumePath(path.begin(), path.end() - 1));
    if (parent == nullptr || !parent->directory) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    Node* node = parent->Child(path.back());
    if (node == nullptr) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (node->directory) {
        // Opening a directory as a file is reported as access denied.
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    error = 0;
    return std::make_unique<MemoryFile>(*node);
}

NTSTATUS MemoryVolume::QueryRuns(VolFile& file, std::vector<RetrievalRun>& runs) {
    auto& node = static_cast<MemoryFile&>(file).node;
    // Resident or run-less files report STATUS_END_OF_FILE, leaving runs untouched.
    if (node.resident || node.runs.empty()) return STATUS_END_OF_FILE;
    std::int64_t vcn = 0;
    runs.clear();
    runs.reserve(node.runs.size());
    for (const auto& run : node.runs) {
        // Each entry holds the VCN where the run ends and its lcn, or -1 for runs with negative
        // lcn. Lengths 2 and 3 at lcns 20 and 30 give (2,20) and (5,30).
        vcn += run.length;
        runs.push_back({vcn, run.lcn < 0 ? -1 : run.lcn});
    }
    return STATUS_SUCCESS;
}

NTSTATUS MemoryVolume::QueryBitmap(std::int64_t startLcn, std::int64_t maxClusters, BitmapChunk& chunk) {
    chunk.startingLcn = startLcn;
    chunk.totalClusters = Clusters();
    // A start beyond the volume reports only the starting LCN and the total.
    if (startLcn >= Clusters()) return STATUS_SUCCESS;
    std::int64_t bits = std::min(maxClusters, Clusters() - startLcn);
    auto first = static_cast<std::size_t>(startLcn / 8);
    // Bytes are copied from byte startLcn/8, as ceil(bits/8) bytes capped by the chunk's capacity.
    // For example, 4096 clusters with start 0 and max 1000 gives 125 bytes.
    auto count = std::min(static_cast<std::size_t>((bits + 7) / 8), chunk.capacity);
    std::memcpy(chunk.bits, bitmap_.Bytes().data() + first, count);
    chunk.filled = count;
    return STATUS_SUCCESS;
}

NTSTATUS MemoryVolume::MoveFile(VolFile& file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
    auto& node = static_cast<MemoryFile&>(file).node;
    if (node.resident) return STATUS_INVALID_PARAMETER;
    std::int64_t end = vcn + count;
    // The moved range [vcn, vcn+count) must lie within the file's span.
    if (end > SpanOf(node.runs)) return STATUS_INVALID_PARAMETER;

    std::vector<MovedPiece> moved;
    std::vector<Run> updated = RemapRuns(node.runs, vcn, end, lcn, moved);
    std::int64_t target = lcn;
    for (const MovedPiece& piece : moved) target += piece.length;
    // The target run, starting at lcn and as long as the moved pieces, must fit on the volume and
    // be wholly free. Every check comes before any change, so a refused move leaves runs and
    // bitmap as they were.
    if (target > Clusters()) return STATUS_INVALID_PARAMETER;
    if (!bitmap_.AllMarked(lcn, target - lcn, false)) return STATUS_ALREADY_COMMITTED;
    // The target is marked used, the runs are replaced, and then the old locations of the moved
    // pieces are freed. Moving 2 clusters to lcn 100 uses clusters 100 and 101.
    MarkUsed(lcn, target - lcn);
    node.runs = std::move(updated);
    for (const MovedPiece& piece : moved) MarkFree(piece.from, piece.length);
    return STATUS_SUCCESS;
}

}  // namespace dos
