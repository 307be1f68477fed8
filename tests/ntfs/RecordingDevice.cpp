// SPDX-License-Identifier: GPL-2.0-or-later
#include "RecordingDevice.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace ombrix_test {

// Loops because write may take only part of the buffer; any failure or zero-byte write aborts
// rather than leave a gap in the log.
void LogBytes(int log, const void* bytes, std::size_t size) {
    // Straight to the file: the program ends with _exit, and a record lost would hide a write.
    const auto* p = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(log, p, size);
        if (n <= 0) std::abort();
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void RecordingDevice::Log(const void* bytes, std::size_t size) { LogBytes(log_, bytes, size); }

// Logged only after the inner journal succeeds, as a 'J' tag, an 8-byte length in host byte order,
// then the bytes.
bool RecordingJournal::Replace(const std::vector<std::uint8_t>& bytes) {
    if (!inner_->Replace(bytes)) return false;
    const char tag = 'J';
    const std::uint64_t length = bytes.size();
    LogBytes(log_, &tag, 1);
    LogBytes(log_, &length, sizeof length);
    LogBytes(log_, bytes.data(), bytes.size());
    return true;
}

// A successful clear logs the single tag 'C', with no data.
bool RecordingJournal::Clear() {
    if (!inner_->Clear()) return false;
    const char tag = 'C';
    LogBytes(log_, &tag, 1);
    return true;
}

// Record layout: 'W', 8-byte offset, 8-byte length, then the data. For example, a 512-byte write
// logs 1+8+8+512 = 529 bytes.
void RecordingDevice::LogWrite(const void* buffer, std::int64_t count, std::int64_t offset) {
    const char tag = 'W';
    const auto where = static_cast<std::uint64_t>(offset);
    const auto length = static_cast<std::uint64_t>(count);
    Log(&tag, 1);
    Log(&where, sizeof where);
    Log(&length, sizeof length);
    Log(buffer, static_cast<std::size_t>(count));
}

std::int64_t RecordingDevice::Write(const void* buffer, std::int64_t count, std::int64_t offset) {
    const std::int64_t done = inner_->Write(buffer, count, offset);
    // Only the bytes actually written are logged: a short write of 100 of 512 bytes logs 100 bytes
    // at the same offset.
    if (done > 0) LogWrite(buffer, done, offset);
    return done;
}

bool RecordingDevice::Copy(std::int64_t from, std::int64_t to, std::int64_t count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    // The source is read first, so the log holds the data copied; if that read falls short,
    // nothing is copied or logged.
    if (inner_->Read(bytes.data(), count, from) != count) return false;
    const bool copied = inner_->Copy(from, to, count);
    // Even a copy that failed may have written any part of it.
    LogWrite(bytes.data(), count, to);
    return copied;
}

bool RecordingDevice::CopyGathered(const dos::CopySource* sources, std::size_t count, std::int64_t to) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = bytes.size();
        // The sources are concatenated in the given order and logged as one write at the
        // destination.
        bytes.resize(at + static_cast<std::size_t>(sources[i].count));
        if (inner_->Read(bytes.data() + at, sources[i].count, sources[i].from) != sources[i].count) return false;
    }
    const bool copied = inner_->CopyGathered(sources, count, to);
    // As for Copy: logged whatever the outcome.
    LogWrite(bytes.data(), static_cast<std::int64_t>(bytes.size()), to);
    return copied;
}

bool RecordingDevice::Trim(std::int64_t offset, std::int64_t count) {
    const bool trimmed = inner_->Trim(offset, count);
    // Only a trim that succeeded is logged, as 'T', offset and length, with no data.
    if (trimmed) {
        const char tag = 'T';
        const auto where = static_cast<std::uint64_t>(offset);
        const auto length = static_cast<std::uint64_t>(count);
        Log(&tag, 1);
        Log(&where, sizeof where);
        Log(&length, sizeof length);
    }
    return trimmed;
}

bool RecordingDevice::Barrier() {
    // Barriers are counted from 1, and the failBarrier_-th one fails without reaching the inner
    // device. With failBarrier_ 0 the count never matches, so no barrier is made to fail; an inner
    // failure is logged as 'F' too.
    const bool ok = ++barriers_ != failBarrier_ && inner_->Barrier();
    const char tag = ok ? 'B' : 'F';
    Log(&tag, 1);
    return ok;
}

}  // namespace ombrix_test
