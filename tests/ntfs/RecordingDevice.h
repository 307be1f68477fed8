// SPDX-License-Identifier: GPL-2.0-or-later
// A BlockDevice that passes everything to a real one and records each write (its offset and the
// bytes written) and each barrier in a log, in order, so that a test can rebuild every state a
// power loss could leave. It can also fail the nth barrier, as a device whose write-back failed.
//
// Log format, one record after another:
//   'W' offset:u64 length:u64 bytes   a write that reached the device
//   'B'                               a barrier that succeeded
//   'F'                               a barrier that failed (the writes before it may be lost)
//   'J' length:u64 bytes              the commit journal's whole content replaced, synced
//   'C'                               the commit journal emptied, synced
//   'T' offset:u64 length:u64         a trim that reached the device (its bytes then read anything)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dos/volumes/devices/BlockDevice.h"
#include "platform/dos/volumes/ntfs/CommitJournal.h"

namespace ombrix_test {

// Appends bytes to the log; aborts rather than lose a record.
void LogBytes(int log, const void* bytes, std::size_t size);

// A commit journal that passes everything to a real one and records what it makes durable in the
// same log as the device's writes, in order.
class RecordingJournal : public dos::JournalFile {
public:
    RecordingJournal(std::unique_ptr<dos::JournalFile> inner, int logFd) : inner_(std::move(inner)), log_(logFd) {}
    bool ReadAll(std::vector<std::uint8_t>& bytes) override { return inner_->ReadAll(bytes); }
    bool Replace(const std::vector<std::uint8_t>& bytes) override;
    bool Clear() override;
    std::string Name() const override { return inner_->Name(); }
    bool Writable() override { return inner_->Writable(); }

private:
    std::unique_ptr<dos::JournalFile> inner_;
    int log_;
};

class RecordingDevice : public dos::BlockDevice {
public:
    // failBarrier: the number (from 1) of the barrier that fails; 0: none does.
    RecordingDevice(std::unique_ptr<dos::BlockDevice> inner, int logFd, int failBarrier)
        : inner_(std::move(inner)), log_(logFd), failBarrier_(failBarrier) {}

    std::int64_t Size() const override { return inner_->Size(); }
    bool Writable() const override { return inner_->Writable(); }
    bool IsBlockDevice() const override { return inner_->IsBlockDevice(); }
    std::string Key() const override { return inner_->Key(); }
    std::int64_t Read(void* buffer, std::int64_t count, std::int64_t offset) override {
        return inner_->Read(buffer, count, offset);
    }
    std::int64_t Write(const void* buffer, std::int64_t count, std::int64_t offset) override;
    bool Barrier() override;
    // Logged as a write of the bytes copied; the copy itself is the real device's.
    bool Copy(std::int64_t from, std::int64_t to, std::int64_t count) override;
    bool CopyGathered(const dos::CopySource* sources, std::size_t count, std::int64_t to) override;
    bool Trim(std::int64_t offset, std::int64_t count) override;
    // A hole left for zeros reads as the zeros a copy is logged with.
    void CopyZerosAsHoles() override { inner_->CopyZerosAsHoles(); }

private:
    void Log(const void* bytes, std::size_t size);
    void LogWrite(const void* buffer, std::int64_t count, std::int64_t offset);

    std::unique_ptr<dos::BlockDevice> inner_;
    int log_;
    int failBarrier_;
    int barriers_ = 0;
};

}  // namespace ombrix_test
