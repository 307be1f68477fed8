// SPDX-License-Identifier: GPL-2.0-or-later
// Defragmenting one file: its fragments moved one after another into the first free region of
// the volume that holds the whole file.
#include "engine/DefragAPI.h"
#include "platform/UniqueHandle.h"

namespace DefragAPI {

namespace {

// Both sinks stay empty until SetTraceSinks installs receivers; Trace and TraceCode test them
// before each call, so anything traced earlier is dropped.
TTraceSink traceSink;
TTraceCodeSink traceCodeSink;

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

void Trace(std::int32_t Level, const std::string& Text) {
    if (traceSink) traceSink(Level, Text);
}

void TraceCode(std::int32_t Level, std::uint32_t Code) {
    if (traceCodeSink) traceCodeSink(Level, Code);
}

// Replaces both receivers together; passing empty functions turns tracing off again.
void SetTraceSinks(TTraceSink sink, TTraceCodeSink codeSink) {
    traceSink = std::move(sink);
    traceCodeSink = std::move(codeSink);
}

plat::NTSTATUS MoveClusters(plat::HANDLE hVolume, plat::HANDLE hFile, std::uint32_t ClusterCount,
                            std::int64_t StartingVcn, std::int64_t StartingLcn) {
    // Value-initialised, so any field not set below is zero; the request has no output buffer, and
    // the status comes back only after a pending move completes.
    plat::MOVE_FILE_DATA move{};
    move.FileHandle = hFile;
    move.StartingVcn = StartingVcn;
    move.StartingLcn = StartingLcn;
    move.ClusterCount = ClusterCount;
    return IssueFsControl(hVolume, plat::FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0);
}

std::int32_t DefragmentFile(const std::string& FileName, TStopHook StopHook) {
    const std::string closing = ">>>> \"Defragment file\" finished normally.";
    const std::string escape = ">>>> Escaped from \"Defragment file\".";
    Trace(1, "<<<< \"Defragment file\" started. File: " + Quoted(FileName));

    plat::HANDLE hFile = plat::INVALID_HANDLE_VALUE;
    plat::HANDLE hVolume = plat::INVALID_HANDLE_VALUE;
    ExtentListPtr list;
    std::int32_t status = OpenFileAndVolume(FileName, hFile, hVolume);
    // Closed on every way out: the file, then the volume, then the list.
    plat::OwnedHandle volume(hVolume);
    plat::OwnedHandle file(hFile);
    if (status != 0) {
        Trace(1, "    Cannot open FILE or volume for " + Quoted(FileName) + "! Exit with:");
        TraceCode(1, static_cast<std::uint32_t>(status));
        Trace(1, escape);
        return status;
    }

    list = NewExtentList();
    std::int64_t count = 0;
    std::int64_t total = 0;
    status = ReadExtents(file.Get(), count, total, *list);
    // The caller gets this code back rather than success, even though the trace reports a normal
    // finish.
    if (status == plat::STATUS_END_OF_FILE) {
        Trace(1, "    File " + Quoted(FileName) + " alredy MFT placed. Just exitting.");
        Trace(1, closing);
        return status;
    }
    if (status != plat::STATUS_SUCCESS) {
        Trace(1, "    Cannot create FileMap for " + Quoted(FileName) + ". Exit with:");
        TraceCode(1, static_cast<std::uint32_t>(status));
        Trace(1, escape);
        return status;
    }

    // Releases the file, the volume and the list before the closing trace, then returns the status
    // held at that moment. On each path that reaches here, that status is a success.
    auto normalEnd = [&]() {
        file.Reset();
        volume.Reset();
        list.reset();
        Trace(1, closing);
        return status;
    };

    MergeExtents(count, *list);
    // Count now holds the merged records; below one there is no fragment to move.
    if (count < 1) return normalEnd();

    std::int64_t startLcn = NoLcn;
    std::int64_t runLength = 0;
    // Total is the sum of every record's Length as it was read, virtual runs included, so the
    // region asked for covers every VCN of the file.
    if (FindFreeRegion(volume.Get(), startLcn, runLength, total) < 0) {
        Trace(1, "    No region to place file " + Quoted(FileName) + "!");
        Trace(1, "    Need at least " + std::to_string(total) + " clusters to complete!");
        Trace(1, "    Defragmentation will not performed.");
        return normalEnd();
    }

    std::int64_t target = startLcn;
    // A single fragment moves only when the region begins below it.
    if (count == 1 && list->Get(0).Lcn <= target) return normalEnd();

    for (std::int32_t index = 0; index < list->Count(); ++index) {
        // The hook is asked before each fragment, with 0. A true answer ends the run with the last
        // success status and no closing trace; fragments already moved stay where they are.
        if (StopHook.Function != nullptr && StopHook.Function(StopHook.Object, 0)) return status;
        const TExtentRec& record = list->Get(index);
        status = MoveClusters(volume.Get(), file.Get(), static_cast<std::uint32_t>(record.Span), record.StartVcn, target);
        Trace(2, "    processing block " + std::to_string(index));
        // A failed move ends the run with its own status and no closing trace.
        if (status != plat::STATUS_SUCCESS) return status;
        // The next fragment goes right after this one's clusters: a target of 1000 and a Length of
        // 10 give 1010.
        target += static_cast<std::uint32_t>(record.Length);
    }
    return normalEnd();
}

}  // namespace DefragAPI
