// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/devices/BackgroundWriteback.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace dos {

namespace {

void StartWrites(int fd, std::int64_t offset, std::int64_t count) {
    ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

BackgroundWriteback::~BackgroundWriteback() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void BackgroundWriteback::Start(std::int64_t offset, std::int64_t count) {
    if (!thread_.joinable() && !noThread_) {
        // Signals stay with the program's own thread, whose calls they are meant to interrupt.
        sigset_t all, before;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread_ = std::thread(&BackgroundWriteback::Run, this);
        } catch (const std::system_error&) {
            noThread_ = true;
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (noThread_) {
        StartWrites(fd_, offset, count);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A range that continues the last one waiting joins it: one request instead of two.
        if (!ranges_.empty() && ranges_.back().offset + ranges_.back().count == offset) {
            ranges_.back().count += count;
        } else {
            ranges_.push_back({offset, count});
        }
    }
    wake_.notify_one();
}

void BackgroundWriteback::Run() {
    std::vector<Range> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !ranges_.empty(); });
        if (ranges_.empty()) return;  // stopping, with nothing left to start
        taken.clear();
        std::swap(taken, ranges_);
        lock.unlock();
        for (const Range& range : taken) StartWrites(fd_, range.offset, range.count);
        lock.lock();
    }
}

}  // namespace dos
