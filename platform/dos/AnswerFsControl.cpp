// SPDX-License-Identifier: GPL-2.0-or-later
// The three file-system control requests answered from a backend's typed operations, with the
// record layouts, batching and status values of the system.
#include <algorithm>
#include <cstring>

#include "platform/Platform.h"
#include "platform/dos/Volume.h"

namespace dos {

namespace {

using namespace plat;

// Copies the input with memcpy so an unaligned caller buffer is read correctly. It then gets every
// run of the file, skips runs that end at or before StartingVcn, and writes as many extents as
// outLen holds. Example: runs ending at VCN 8, 20 and 30, StartingVcn 10 and outLen 40 give index
// 1 and capacity (40 - 16) / 16 = 1, so one extent is written and STATUS_BUFFER_OVERFLOW is
// returned.
NTSTATUS RetrievalPointers(Volume& volume, VolFile* file, const void* in, DWORD inLen, void* out, DWORD outLen) {
    if (file == nullptr || in == nullptr || inLen < sizeof(STARTING_VCN_INPUT_BUFFER)) return STATUS_INVALID_PARAMETER;
    // Requiring outLen of at least sizeof(RETRIEVAL_POINTERS_BUFFER), which is 32, keeps capacity
    // at one extent or more, so the subtraction below cannot go negative.
    if (out == nullptr || outLen < sizeof(RETRIEVAL_POINTERS_BUFFER)) return STATUS_BUFFER_TOO_SMALL;
    STARTING_VCN_INPUT_BUFFER input;
    std::memcpy(&input, in, sizeof input);
    if (input.StartingVcn < 0) return STATUS_INVALID_PARAMETER;
    // One list of runs for the run of the program: a request for every file asks for it.
    static std::vector<RetrievalRun> runs;
    // runs persists from call to call, so it is emptied first and no run of an earlier file can be
    // reported for this one.
    runs.clear();
    if (NTSTATUS status = volume.QueryRuns(*file, runs); status != STATUS_SUCCESS) return status;
    auto first = std::find_if(runs.begin(), runs.end(),
                              [&](const RetrievalRun& run) { return run.nextVcn > input.StartingVcn; });
    // An empty run list, or a StartingVcn at or past the last run's end, finds nothing.
    if (first == runs.end()) return STATUS_END_OF_FILE;
    std::size_t index = static_cast<std::size_t>(first - runs.begin());
    std::size_t capacity = (outLen - kReplyHeaderSize) / sizeof(RETRIEVAL_POINTERS_EXTENT);
    std::size_t count = std::min(capacity, runs.size() - index);
    auto* bytes = static_cast<BYTE*>(out);
    DWORD extentCount = static_cast<DWORD>(count);
    // The reply starts where the preceding run ended, so it can begin before the VCN asked for:
    // asking for VCN 10 with runs ending at 8 and 20 reports StartingVcn 8.
    LONGLONG startingVcn = index == 0 ? 0 : runs[index - 1].nextVcn;
    std::memcpy(bytes + offsetof(RETRIEVAL_POINTERS_BUFFER, ExtentCount), &extentCount, sizeof extentCount);
    std::memcpy(bytes + offsetof(RETRIEVAL_POINTERS_BUFFER, StartingVcn), &startingVcn, sizeof startingVcn);
    for (std::size_t k = 0; k < count; ++k) {
        RETRIEVAL_POINTERS_EXTENT extent{runs[index + k].nextVcn, runs[index + k].lcn};
        std::memcpy(bytes + kReplyHeaderSize + k * sizeof extent, &extent, sizeof extent);
    }
    return index + count < runs.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The file must be null because this is a volume-wide request. The start is rounded down to a
// multiple of 8 (LCN 13 becomes 8), and room counts the bits that fit after the header.
NTSTATUS VolumeBitmap(Volume& volume, VolFile* file, const void* in, DWORD inLen, void* out, DWORD outLen) {
    if (file != nullptr || in == nullptr || inLen < sizeof(STARTING_LCN_INPUT_BUFFER)) return STATUS_INVALID_PARAMETER;
    // An outLen above 16 leaves at least one byte of bits, so room is never zero.
    if (out == nullptr || outLen <= kReplyHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    STARTING_LCN_INPUT_BUFFER input;
    std::memcpy(&input, in, sizeof input);
    if (input.StartingLcn < 0) return STATUS_INVALID_PARAMETER;
    std::int64_t start = input.StartingLcn & ~std::int64_t{7};  // the reply begins on a byte boundary
    std::int64_t room = static_cast<std::int64_t>(outLen - kReplyHeaderSize) * 8;
    auto* bytes = static_cast<BYTE*>(out);
    BitmapChunk chunk;
    chunk.bits = bytes + kReplyHeaderSize;
    chunk.capacity = outLen - kReplyHeaderSize;
    if (NTSTATUS status = volume.QueryBitmap(start, room, chunk); status != STATUS_SUCCESS) return status;
    if (chunk.startingLcn >= chunk.totalClusters) return STATUS_INVALID_PARAMETER;
    // size counts every cluster up to the volume's end, not only those that fit. Example: 100
    // clusters, start 8 and outLen 20 give room 32 and size 92. That writes 4 bytes and returns
    // STATUS_BUFFER_OVERFLOW because 92 > 32.
    std::int64_t size = chunk.totalClusters - chunk.startingLcn;
    std::int64_t bits = std::min(size, room);
    std::size_t bytesWanted = static_cast<std::size_t>((bits + 7) / 8);
    std::memcpy(bytes + offsetof(VOLUME_BITMAP_BUFFER, StartingLcn), &chunk.startingLcn, sizeof(LONGLONG));
    std::memcpy(bytes + offsetof(VOLUME_BITMAP_BUFFER, BitmapSize), &size, sizeof(LONGLONG));
    // Never counts more than the backend actually filled; the rest of the wanted bytes are set
    // below.
    std::size_t copied = std::min(bytesWanted, chunk.filled);
    // Anything the backend did not supply reads as in use.
    std::memset(bytes + kReplyHeaderSize + copied, 0xFF, bytesWanted - copied);
    return size > room ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Sent on the volume, so file must be null. The file to move comes separately as target, and the
// FileHandle in MOVE_FILE_DATA is not used here. ClusterCount is passed on unchecked.
NTSTATUS MoveFileRequest(Volume& volume, VolFile* file, const void* in, DWORD inLen, VolFile* target) {
    MOVE_FILE_DATA move;
    if (file != nullptr || target == nullptr || !ReadMoveFileData(in, inLen, move)) return STATUS_INVALID_PARAMETER;
    if (move.StartingVcn < 0 || move.StartingLcn < 0) return STATUS_INVALID_PARAMETER;
    return volume.MoveFile(*target, move.StartingVcn, move.StartingLcn, move.ClusterCount);
}

}  // namespace

// Checks the length before copying and uses memcpy so an unaligned input is read correctly. It
// lies outside the unnamed namespace, so it can be called from elsewhere.
bool ReadMoveFileData(const void* in, DWORD inLen, MOVE_FILE_DATA& move) {
    if (in == nullptr || inLen < sizeof(MOVE_FILE_DATA)) return false;
    std::memcpy(&move, in, sizeof move);
    return true;
}

// Picks the handler by control code. Codes other than the three get STATUS_INVALID_DEVICE_REQUEST
// without touching any buffer.
NTSTATUS AnswerFsControl(Volume& volume, VolFile* file, DWORD code, const void* in, DWORD inLen, void* out,
                         DWORD outLen, VolFile* moveTarget) {
    switch (code) {
    case FSCTL_GET_RETRIEVAL_POINTERS: return RetrievalPointers(volume, file, in, inLen, out, outLen);
    case FSCTL_GET_VOLUME_BITMAP: return VolumeBitmap(volume, file, in, inLen, out, outLen);
    case FSCTL_MOVE_FILE: return MoveFileRequest(volume, file, in, inLen, moveTarget);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS Volume::FsControl(VolFile* file, DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen,
                           VolFile* moveTarget, NTSTATUS& finalStatus) {
    // The status is both stored in finalStatus and returned, so both always carry the same value.
    finalStatus = AnswerFsControl(*this, file, code, in, inLen, out, outLen, moveTarget);
    return finalStatus;
}

}  // namespace dos
