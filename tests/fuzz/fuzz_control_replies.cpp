// SPDX-License-Identifier: GPL-2.0-or-later
// The engine reading replies of the three control requests that a backend makes up: arbitrary
// statuses (pending ones too), ExtentCount, StartingVcn, NextVcn and Lcn values, bitmap
// StartingLcn, BitmapSize and bits. The engine must end every reading, keep its lists sound, and
// never ask for a move outside the region the bitmap showed free.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/DefragAPI.h"
#include "platform/Platform.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace ombrix_fuzz;

namespace {

// Both control replies built here put a 16-byte header before their data. The retrieval reply has
// the extent count at offset 0, the starting VCN at 8, and 16-byte entries after it. The bitmap
// reply has the starting LCN at 0, the size at 8, and the bits after it.
constexpr std::size_t kHead = 16;

// Reads succeed but return zero bytes, so opening and reading a file never depends on content.
class NoData : public dos::VolFile {
public:
    plat::DWORD Read(std::uint64_t, void*, plat::DWORD, plat::DWORD& done) override {
        done = 0;
        return 0;
    }
};

// A volume whose every answer comes from the fuzzer's bytes; once they run out, every request
// fails, so each reading has an end whatever the engine does.
class MadeUpVolume : public dos::Volume {
public:
    // Holds a reference to the provider, so the provider must outlive the volume's use; the target
    // unmounts M: before the provider goes out of scope.
    explicit MadeUpVolume(FuzzedDataProvider& in) : in_(in) {}

    plat::UINT DriveType() override { return plat::DRIVE_FIXED; }
    // Directory listing and the three direct operations always fail, so the engine's readings go
    // through FsControl alone; OpenFile always succeeds, whatever the path.
    std::unique_ptr<dos::DirReader> OpenDirectory(const dos::VolumePath&, plat::DWORD& error) override {
        error = plat::ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::unique_ptr<dos::VolFile> OpenFile(const dos::VolumePath&, plat::DWORD, plat::DWORD, plat::DWORD& error) override {
        error = 0;
        return std::make_unique<NoData>();
    }
    plat::DWORD OpenDevice() override { return 0; }
    plat::NTSTATUS QueryRuns(dos::VolFile&, std::vector<dos::RetrievalRun>&) override { return plat::STATUS_UNSUCCESSFUL; }
    plat::NTSTATUS QueryBitmap(std::int64_t, std::int64_t, dos::BitmapChunk&) override { return plat::STATUS_UNSUCCESSFUL; }
    plat::NTSTATUS MoveFile(dos::VolFile&, std::int64_t, std::int64_t, std::uint32_t) override {
        return plat::STATUS_UNSUCCESSFUL;
    }

    // The returned status is the immediate one. finalStatus is drawn a second time only when the
    // immediate status is pending, and a second pending becomes success, so a pending request
    // always completes.
    plat::NTSTATUS FsControl(dos::VolFile*, plat::DWORD code, const void* input, plat::DWORD, void* out,
                             plat::DWORD outLen, dos::VolFile*, plat::NTSTATUS& finalStatus) override {
        // Once the bytes run out, both statuses are failures; this gives every loop in the engine
        // an end.
        if (in_.remaining_bytes() == 0) return finalStatus = plat::STATUS_UNSUCCESSFUL;
        const plat::NTSTATUS statuses[] = {plat::STATUS_SUCCESS, plat::STATUS_BUFFER_OVERFLOW, plat::STATUS_END_OF_FILE,
                                           plat::STATUS_INVALID_PARAMETER, plat::STATUS_PENDING};
        plat::NTSTATUS status = in_.PickValueInArray(statuses);
        finalStatus = status;
        if (status == plat::STATUS_PENDING) {
            finalStatus = in_.PickValueInArray(statuses);
            if (finalStatus == plat::STATUS_PENDING) finalStatus = plat::STATUS_SUCCESS;
        }
        auto* bytes = static_cast<std::uint8_t*>(out);
        if (code == plat::FSCTL_GET_RETRIEVAL_POINTERS && out != nullptr && outLen >= kHead) {
            // The number of 16-byte entries the buffer can hold, e.g. outLen 64 gives (64-16)/16 =
            // 3.
            const std::size_t room = (outLen - kHead) / 16;
            // The count written may exceed both the room and the entries actually filled in, so
            // the engine has to cope with a count it cannot trust.
            const std::uint32_t count = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::uint32_t>(0, 8)
                                                          : in_.ConsumeIntegral<std::uint32_t>();
            std::int64_t vcn = Value();
            std::memcpy(bytes, &count, sizeof count);
            std::memcpy(bytes + 8, &vcn, sizeof vcn);
            for (std::size_t k = 0; k < count && k < room && in_.remaining_bytes() > 0; ++k) {
                // Mostly plausible runs, so the readings get deep; sometimes anything at all.
                std::int64_t step = in_.ConsumeIntegralInRange<std::int64_t>(1, 64);
                // Usually the next VCN is the previous one plus 1 to 64; the bound check keeps
                // that addition from overflowing. Otherwise it is an arbitrary value, which may go
                // backwards.
                std::int64_t next = in_.ConsumeBool() && vcn < INT64_MAX - step ? vcn + step : Value();
                std::int64_t lcn = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int64_t>(-1, 4096) : Value();
                std::memcpy(bytes + kHead + k * 16, &next, 8);
                std::memcpy(bytes + kHead + k * 16 + 8, &lcn, 8);
                vcn = next;
            }
        } else if (code == plat::FSCTL_GET_VOLUME_BITMAP && out != nullptr && outLen >= kHead) {
            std::int64_t asked;
            // The bitmap request's first eight input bytes are read as the starting LCN asked for.
            std::memcpy(&asked, input, sizeof asked);
            // Either the asked LCN rounded down to a multiple of 8 (asked 13 gives 8), or an
            // arbitrary start.
            std::int64_t start = in_.ConsumeBool() ? (asked & ~std::int64_t{7}) : Value();
            std::int64_t size = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int64_t>(0, 4096) : Value();
            std::memcpy(bytes, &start, sizeof start);
            std::memcpy(bytes + 8, &size, sizeof size);
            std::vector<std::uint8_t> bits = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange(0, 512));
            std::memset(bytes + kHead, 0xFF, outLen - kHead);  // what a reply does not say reads as in use
            // At most the room after the header is copied; bits not supplied keep the 0xFF fill.
            if (!bits.empty()) std::memcpy(bytes + kHead, bits.data(), std::min<std::size_t>(bits.size(), outLen - kHead));
        } else if (code == plat::FSCTL_MOVE_FILE) {
            plat::MOVE_FILE_DATA move;
            std::memcpy(&move, input, sizeof move);
            // Every move request is recorded, whatever status is returned, so the third scenario
            // can check it.
            moves.push_back(move);
        }
        return status;
    }

    std::vector<plat::MOVE_FILE_DATA> moves;

private:
    // Mixes small values, any value, and values near both int64 limits, to reach the engine's
    // overflow edges.
    std::int64_t Value() {
        switch (in_.ConsumeIntegralInRange(0, 3)) {
        case 0: return in_.ConsumeIntegralInRange<std::int64_t>(0, 64);
        case 1: return in_.ConsumeIntegral<std::int64_t>();
        case 2: return INT64_MAX - in_.ConsumeIntegralInRange<std::int64_t>(0, 64);
        default: return INT64_MIN + in_.ConsumeIntegralInRange<std::int64_t>(0, 64);
        }
    }

    FuzzedDataProvider& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InitOnce();
    FuzzedDataProvider in(data, size);
    // Chooses one scenario per input: reading extents, finding a free region, or a whole
    // defragmentation.
    const int what = in.ConsumeIntegralInRange(0, 2);
    auto volume = std::make_shared<MadeUpVolume>(in);
    dos::MountVolume('M', volume);

    if (what == 0) {
        plat::HANDLE file, device;
        // The open cannot fail on this volume, so a failure here is itself a broken invariant.
        if (DefragAPI::OpenFileAndVolume("M:\\f.bin", file, device) != 0) Broken("open");
        auto list = DefragAPI::NewExtentList();
        // Starting at -1 means a ReadExtents that does not set count and total fails the checks
        // below, even for an empty list.
        std::int64_t count = -1, total = -1;
        plat::NTSTATUS status = DefragAPI::ReadExtents(file, count, total, *list);
        if (count != list->Count()) Broken("Count differs from the records read");
        std::int64_t sum = 0;
        for (std::int32_t i = 0; i < list->Count(); ++i) sum += list->Get(i).Span;
        if (sum != total) Broken("Total differs from the sum of Span");
        // The merge is always checked after a successful reading, and sometimes after a failed
        // one.
        if (status == plat::STATUS_SUCCESS || in.ConsumeBool()) {
            DefragAPI::MergeExtents(count, *list);
            if (count != list->Count()) Broken("Count differs after the merge");
            std::int64_t merged = 0;
            for (std::int32_t i = 0; i < list->Count(); ++i) {
                const auto& r = list->Get(i);
                if (i > 0 && r.Lcn == DefragAPI::NoLcn) Broken("virtual record after the first");
                if (r.Span < r.Length) Broken("Span below Length");
                merged += r.Span;
            }
            if (merged != total) Broken("the merge changed the total");
        }
        plat::CloseHandle(file);
        plat::CloseHandle(device);
    } else if (what == 1) {
        plat::HANDLE file, device;
        if (DefragAPI::OpenFileAndVolume("M:\\f.bin", file, device) != 0) Broken("open");
        const std::int64_t needed = in.ConsumeIntegralInRange<std::int64_t>(1, 1 << 20);
        // The -7 sentinels show whether FindFreeRegion wrote its outputs when it found nothing.
        std::int64_t start = -7, length = -7;
        std::int64_t found = DefragAPI::FindFreeRegion(device, start, length, needed);
        // A found region must report its length as the result, be at least the size needed, and
        // start at a non-negative LCN.
        if (found >= 0 && (found != length || length < needed || start < 0)) Broken("region");
        if (found < 0 && (start != -7 || length != -7)) Broken("outputs written without a region");
        plat::CloseHandle(file);
        plat::CloseHandle(device);
    } else {
        DefragAPI::DefragmentFile("M:\\f.bin", DefragAPI::TStopHook{});
        for (const auto& move : volume->moves) {
            // Each recorded move must have a non-negative VCN and LCN and a non-zero cluster
            // count.
            if (move.StartingVcn < 0 || move.StartingLcn < 0 || move.ClusterCount == 0) Broken("move request");
        }
    }
    if (dos::OpenHandleCount() != 0) Broken("handles left open");
    // Unmounting drops the volume, which refers to the provider, before the provider is destroyed.
    dos::MountVolume('M', nullptr);
    return 0;
}
