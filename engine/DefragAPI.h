// SPDX-License-Identifier: GPL-2.0-or-later
// The defragmentation engine: open a file and its volume, read and merge its extent map, find a
// free region, and move the file there fragment by fragment. It prints nothing; it reports
// through result codes and its two trace sinks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace DefragAPI {

constexpr std::int64_t NoLcn = -1;

// One run of a file's clusters.
struct TExtentRec {
    std::int64_t StartVcn;  // first VCN the record covers
    std::int64_t Lcn;       // first cluster on the volume, NoLcn for a virtual record
    std::int64_t Length;    // clusters lying one after another from Lcn
    std::int64_t Span;      // VCNs covered: Length plus the virtual runs folded in
    bool operator==(const TExtentRec&) const = default;
};

// The ordered list of a file's extent records; it owns them, side by side in one block.
class TExtentList {
public:
    void Append(const TExtentRec& record) { items_.push_back(record); }
    TExtentRec& Get(std::int32_t index) { return items_.at(static_cast<std::size_t>(index)); }
    const TExtentRec& Get(std::int32_t index) const { return items_.at(static_cast<std::size_t>(index)); }
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    // Direct access for the in-place merge.
    std::vector<TExtentRec>& Items() { return items_; }

private:
    std::vector<TExtentRec> items_;
};

// Releases a list made by NewExtentList on every way out of its owner.
struct ExtentListDeleter {
    void operator()(TExtentList* list) const;
};
using ExtentListPtr = std::unique_ptr<TExtentList, ExtentListDeleter>;
ExtentListPtr NewExtentList();

// A bound method: an object and a function of it. Set when its function part is set.
struct TStopHook {
    void* Object = nullptr;
    bool (*Function)(void* object, std::int32_t value) = nullptr;
};

// ---- File-system control interface ----

// Issues one control request and waits for it when it is pending; returns its status.
plat::NTSTATUS IssueFsControl(plat::HANDLE handle, plat::DWORD code, void* in, plat::DWORD inLen, void* out,
                              plat::DWORD outLen);

// ---- File and volume access ----

// Opens the file and its volume device: 0, 1 for a refused drive, or the system's error code.
// Both handles are always written; one that was not opened holds INVALID_HANDLE_VALUE.
std::int32_t OpenFileAndVolume(const std::string& FileName, plat::HANDLE& hFile, plat::HANDLE& hVolume);

// ---- Extent map ----

constexpr std::uint32_t kRetrievalBatch = 4096;

plat::NTSTATUS ReadExtents(plat::HANDLE hFile, std::int64_t& Count, std::int64_t& Total, TExtentList& List);
void MergeExtents(std::int64_t& Count, TExtentList& List);
void FreeExtentList(TExtentList* List);

// ---- Free-region search ----

constexpr std::int64_t kBitmapChunkClusters = 1048576;

// The first free run of at least Needed clusters: its length, or -1 (outputs then unchanged).
std::int64_t FindFreeRegion(plat::HANDLE hVolume, std::int64_t& StartLcn, std::int64_t& RunLength,
                            std::int64_t Needed);

// ---- File defragmentation ----

std::int32_t DefragmentFile(const std::string& FileName, TStopHook StopHook);
plat::NTSTATUS MoveClusters(plat::HANDLE hVolume, plat::HANDLE hFile, std::uint32_t ClusterCount,
                            std::int64_t StartingVcn, std::int64_t StartingLcn);

// The trace sinks. They discard everything unless a front end installs receivers.
void Trace(std::int32_t Level, const std::string& Text);
void TraceCode(std::int32_t Level, std::uint32_t Code);
using TTraceSink = std::function<void(std::int32_t level, const std::string& text)>;
using TTraceCodeSink = std::function<void(std::int32_t level, std::uint32_t code)>;
void SetTraceSinks(TTraceSink sink, TTraceCodeSink codeSink);

}  // namespace DefragAPI
