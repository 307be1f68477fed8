// SPDX-License-Identifier: GPL-2.0-or-later
// Starts the disk writing ranges of a file, from a thread of its own: the work of sending dirty
// pages to the disk (in an image file, also of allocating its blocks) then runs beside the
// program's copies instead of between them. It only starts writes: what is on disk is still said
// by a barrier alone, which writes whatever has not gone yet itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace dos {

class BackgroundWriteback {
public:
    explicit BackgroundWriteback(int fd) : fd_(fd) {}
    // Waits for the writes already asked for to be started; the descriptor must stay open until then.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    // Asks for the count bytes from offset on to be sent to the disk. The thread is made on first
    // use; where it cannot be, the writes are started here.
    void Start(std::int64_t offset, std::int64_t count);

private:
    struct Range {
        std::int64_t offset, count;
    };
    void Run();

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Range> ranges_;  // asked for, not yet started
    bool stopping_ = false;
    bool noThread_ = false;
    std::thread thread_;
};

}  // namespace dos
