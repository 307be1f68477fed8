// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/devices/BackgroundWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace dos {

namespace {

// What a copy is gathered in before it is written: large enough that the writes are few.
constexpr std::int64_t kBufferBytes = std::int64_t{4} << 20;
// Handed over and not yet made, at most: what a barrier may have to wait for.
constexpr std::int64_t kQueuedBytes = std::int64_t{64} << 20;
// Sources that follow one another are read with one read of the stretch that holds them, as far as
// this: a file whose fragments were written one after another costs one read, not one for each
// fragment. (Reading what lies between sources too, to read less often, cost more than it saved:
// every byte read is copied.)
constexpr std::int64_t kGap = 0;
constexpr std::int64_t kSpan = std::int64_t{1} << 20;

bool Meets(std::int64_t a, std::int64_t aCount, std::int64_t b, std::int64_t bCount) {
    return a < b + bCount && b < a + aCount;
}

}  // namespace

BackgroundWriter::BackgroundWriter(int fd) : fd_(fd) {}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendStopping_ = true;
    }
    sendWake_.notify_one();
    if (sender_.joinable()) sender_.join();
}

bool BackgroundWriter::StartThreads() {
    if (thread_.joinable() || noThread_) return !noThread_;
    // Signals stay with the program's own thread, whose calls they are meant to interrupt.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        sender_ = std::thread(&BackgroundWriter::RunWriteback, this);
        thread_ = std::thread(&BackgroundWriter::Run, this);
    } catch (const std::system_error&) {
        noThread_ = !thread_.joinable();  // copies made by the caller, and sent by the sender if there is one
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return !noThread_;
}

void BackgroundWriter::Copy(const CopySource* sources, std::size_t count, std::int64_t to) {
    Job job;
    job.sources.assign(sources, sources + count);
    job.to = to;
    job.low = INT64_MAX;
    for (const CopySource& source : job.sources) {
        job.bytes += source.count;
        job.low = std::min(job.low, source.from);
        job.high = std::max(job.high, source.from + source.count);
    }
    if (job.bytes == 0) return;
    if (!StartThreads()) {
        const bool done = Do(job);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!done && error_ == 0) error_ = errno;
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return queued_ < kQueuedBytes; });
        queued_ += job.bytes;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BackgroundWriter::Punch(std::int64_t offset, std::int64_t count) {
    Job job;
    job.to = offset;
    job.bytes = count;
    job.low = job.high = offset;
    if (count <= 0) return;
    if (!StartThreads()) {
        Do(job);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BackgroundWriter::LeaveHoles(bool file) {
    holes_ = true;
    file_ = file;
}

void BackgroundWriter::StartWriteback(std::int64_t offset, std::int64_t count) {
    StartThreads();
    Send(offset, count);
}

bool BackgroundWriter::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return jobs_.empty() && working_.empty(); });
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    return true;
}

bool BackgroundWriter::Pending(std::int64_t offset, std::int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto* jobs : {&jobs_, &working_}) {
        for (const Job& job : *jobs) {
            if (Meets(job.to, job.bytes, offset, count) || Meets(job.low, job.high - job.low, offset, count)) return true;
        }
    }
    return false;
}

void BackgroundWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, with nothing left to make
        std::swap(working_, jobs_);
        lock.unlock();
        int failed = 0;
        for (const Job& job : working_) {
            if (!Do(job) && failed == 0) failed = errno;
        }
        lock.lock();
        if (failed != 0 && error_ == 0) error_ = failed;
        for (const Job& job : working_) queued_ -= job.sources.empty() ? 0 : job.bytes;
        working_.clear();
        done_.notify_all();
    }
}

bool BackgroundWriter::Do(const Job& job) {
    if (job.sources.empty()) {
        // A punch that fails changes nothing anyone reads: the bytes stay where they were.
        PunchOut(job.to, job.bytes);
        return true;
    }
    if (!buffer_) buffer_.reset(new std::uint8_t[kBufferBytes]);  // every byte read before it is written
    std::int64_t to = job.to;
    std::size_t i = 0;      // the first source not wholly in a buffer yet
    std::int64_t skip = 0;  // bytes of it in an earlier one
    while (i < job.sources.size()) {
        // As many pieces as the buffer takes, read (see Gather) and written at once.
        pieces_.clear();
        std::int64_t at = 0;
        while (i < job.sources.size() && at < kBufferBytes) {
            const std::int64_t n = std::min(job.sources[i].count - skip, kBufferBytes - at);
            pieces_.push_back({job.sources[i].from + skip, n, at});
            at += n;
            skip += n;
            if (skip == job.sources[i].count) {
                ++i;
                skip = 0;
            }
        }
        if (!Gather() || !WriteOut(at, to)) return false;
        Send(to, at);
        to += at;
    }
    return true;
}

bool BackgroundWriter::Gather() {
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
    if (!span_) span_.reset(new std::uint8_t[kSpan]);
    std::uint8_t* const into = buffer_.get();
    for (std::size_t i = 0; i < pieces_.size();) {
        const std::int64_t start = pieces_[i].from;
        std::int64_t end = start + pieces_[i].count;
        std::size_t j = i + 1;
        while (j < pieces_.size() && pieces_[j].from - end <= kGap && pieces_[j].from + pieces_[j].count - start <= kSpan) {
            end = std::max(end, pieces_[j].from + pieces_[j].count);
            ++j;
        }
        if (j == i + 1) {  // alone: read straight into place
            if (!ReadWhole(into + pieces_[i].at, pieces_[i].count, pieces_[i].from)) return false;
            ++i;
            continue;
        }
        if (!ReadWhole(span_.get(), end - start, start)) return false;
        for (; i < j; ++i) {
            std::memcpy(into + pieces_[i].at, span_.get() + (pieces_[i].from - start), static_cast<std::size_t>(pieces_[i].count));
        }
    }
    return true;
}

bool BackgroundWriter::ReadWhole(std::uint8_t* into, std::int64_t count, std::int64_t offset) {
    for (std::int64_t done = 0; done < count;) {
        const ssize_t n = ::pread(fd_, into + done, static_cast<std::size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the source is no longer there
            return false;
        }
        done += n;
    }
    return true;
}

bool BackgroundWriter::WriteOut(std::int64_t count, std::int64_t to) {
    const std::uint8_t* const bytes = buffer_.get();
    if (!holes_ || punchRefused_) return WriteWhole(bytes, count, to);
    // Zeros are looked for in whole blocks of the file; a stretch of them shorter than this is
    // written, so that a copy makes few punches.
    constexpr std::int64_t kBlock = 4096;
    constexpr std::int64_t kLeastHole = std::int64_t{64} << 10;
    auto zeros = [bytes](std::int64_t at) { return bytes[at] == 0 && std::memcmp(bytes + at, bytes + at + 1, kBlock - 1) == 0; };
    std::int64_t written = 0;  // bytes of the buffer written or left as zeros
    std::int64_t at = (kBlock - to % kBlock) % kBlock;
    while (at + kBlock <= count) {
        if (!zeros(at)) {
            at += kBlock;
            continue;
        }
        std::int64_t end = at + kBlock;
        while (end + kBlock <= count && zeros(end)) end += kBlock;
        if (end - at >= kLeastHole) {
            if (!WriteWhole(bytes + written, at - written, to + written) || !Zero(bytes + at, end - at, to + at)) return false;
            written = end;
        }
        at = end;
    }
    return WriteWhole(bytes + written, count - written, to + written);
}

bool BackgroundWriter::Zero(const std::uint8_t* zeros, std::int64_t count, std::int64_t offset) {
    if (file_) {
        // Nothing stored there: it reads as zeros already.
        const off_t data = ::lseek(fd_, offset, SEEK_DATA);
        if ((data < 0 && errno == ENXIO) || data >= offset + count) return true;
    }
    // Punched out of a file; on a block device, zeroed by the device (a loop device punches its
    // file), or refused. What then reads as zeros is put on disk by the next barrier, as a write.
    return PunchOut(offset, count) || WriteWhole(zeros, count, offset);
}

bool BackgroundWriter::PunchOut(std::int64_t offset, std::int64_t count) {
    if (punchRefused_) return false;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, count) == 0) return true;
    punchRefused_ = errno == EOPNOTSUPP || errno == ENOSYS;
    return false;
}

bool BackgroundWriter::WriteWhole(const std::uint8_t* from, std::int64_t count, std::int64_t offset) {
    for (std::int64_t done = 0; done < count;) {
        const ssize_t n = ::pwrite(fd_, from + done, static_cast<std::size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

void BackgroundWriter::Send(std::int64_t offset, std::int64_t count) {
    if (!sender_.joinable()) {
        ::sync_file_range(fd_, offset, count, SYNC_FILE_RANGE_WRITE);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // A range that continues the last one waiting joins it: one request instead of two.
        if (!sends_.empty() && sends_.back().offset + sends_.back().count == offset) {
            sends_.back().count += count;
        } else {
            sends_.push_back({offset, count});
        }
    }
    sendWake_.notify_one();
}

void BackgroundWriter::RunWriteback() {
    std::vector<Range> taken;
    std::unique_lock<std::mutex> lock(sendMutex_);
    for (;;) {
        sendWake_.wait(lock, [this] { return sendStopping_ || !sends_.empty(); });
        if (sends_.empty()) return;  // stopping, with nothing left to start
        taken.clear();
        std::swap(taken, sends_);
        lock.unlock();
        for (const Range& range : taken) ::sync_file_range(fd_, range.offset, range.count, SYNC_FILE_RANGE_WRITE);
        lock.lock();
    }
}

}  // namespace dos
