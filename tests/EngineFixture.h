// SPDX-License-Identifier: GPL-2.0-or-later
// What the engine's tests share: the fixture over an in-memory volume at M: with the trace sinks
// collected in order, and a volume whose control requests the test itself answers.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/DefragAPI.h"
#include "platform/Platform.h"
#include "platform/dos/DosTestHelper.h"

namespace DefragAPI {
inline void PrintTo(const TExtentRec& r, std::ostream* out) {
    *out << "{" << r.StartVcn << ";" << r.Lcn << ";" << r.Length << ";" << r.Span << "}";
}
}  // namespace DefragAPI

namespace dos {
inline void PrintTo(const MemoryVolume::Run& r, std::ostream* out) { *out << "{" << r.lcn << "," << r.length << "}"; }
}  // namespace dos

namespace ombrix_test {

using namespace DefragAPI;  // the engine is every test's subject
using MemRun = dos::MemoryVolume::Run;
using Recs = std::vector<TExtentRec>;

inline Recs Records(const TExtentList& list) {
    Recs out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
    return out;
}

// A volume whose control requests are answered by the test itself, for replies no real volume
// gives.
class ScriptedVolume : public dos::MemoryVolume {
public:
    using Handler = std::function<plat::NTSTATUS(plat::DWORD code, const void* in, void* out, plat::DWORD outLen)>;
    explicit ScriptedVolume(Handler handler) : MemoryVolume(1024), handler_(std::move(handler)) {}
    plat::NTSTATUS FsControl(dos::VolFile*, plat::DWORD code, const void* in, plat::DWORD, void* out,
                             plat::DWORD outLen, dos::VolFile*, plat::NTSTATUS& finalStatus) override {
        ++calls;
        finalStatus = handler_(code, in, out, outLen);
        return finalStatus;
    }
    int calls = 0;

private:
    Handler handler_;
};

class EngineTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        volume_ = MountMemory('M', 4096);
        SetTraceSinks([this](std::int32_t level, const std::string& text) {
                          trace_.push_back(std::to_string(level) + " " + text);
                      },
                      [this](std::int32_t level, std::uint32_t code) {
                          trace_.push_back(std::to_string(level) + " code " + std::to_string(code));
                      });
    }
    void TearDown() override {
        SetTraceSinks(nullptr, nullptr);
        EXPECT_EQ(dos::OpenHandleCount(), 0u) << "handles left open";
        FrontEndTest::TearDown();
    }

    // Reads the map of a file of the M: drive.
    plat::NTSTATUS Read(const std::string& name, std::int64_t& count, std::int64_t& total, TExtentList& list) {
        plat::HANDLE file, vol;
        EXPECT_EQ(OpenFileAndVolume(name, file, vol), 0);
        plat::NTSTATUS status = ReadExtents(file, count, total, list);
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
        return status;
    }

    std::int64_t Find(std::int64_t needed, std::int64_t& start, std::int64_t& length) {
        plat::HANDLE file, vol;
        EXPECT_EQ(OpenFileAndVolume("M:\\anchor", file, vol), 0);
        std::int64_t result = FindFreeRegion(vol, start, length, needed);
        plat::CloseHandle(file);
        plat::CloseHandle(vol);
        return result;
    }

    MemoryDrive volume_;
    std::vector<std::string> trace_;
};

}  // namespace ombrix_test
