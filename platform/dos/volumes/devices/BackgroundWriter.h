// SPDX-License-Identifier: GPL-2.0-or-later
// Makes a file's copies from a thread of its own, and starts the disk on them from another: the
// work of reading the pieces, putting their bytes into the page cache at their new place (in an
// image file, also allocating its blocks) and sending dirty pages to the disk then runs beside
// the program's own work instead of between it, and a busy disk holds up neither the program nor
// the copies (starting the disk waits while its queue is full). The program hands a copy over
// and goes on; a barrier first waits for every copy handed over. What is on disk is still said by
// a barrier alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dos/volumes/devices/BlockDevice.h"

namespace dos {

class BackgroundWriter {
public:
    // fd: the file; offsets are the file's own.
    explicit BackgroundWriter(int fd);
    // Waits for the copies handed over; the descriptor must stay open until then.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Hands over a copy of the sources, one after another, to the bytes from offset to on; waits
    // first while too much is handed over and not yet made.
    void Copy(const CopySource* sources, std::size_t count, std::int64_t to);
    // From now on, the zeros of a copy are left as holes (see BlockDevice::CopyZerosAsHoles);
    // file: whether fd is a file, whose holes can be found, rather than a block device. Called
    // before the first copy is handed over.
    void LeaveHoles(bool file);
    // Asks for the count bytes from offset on (written by the caller) to be sent to the disk.
    void StartWriteback(std::int64_t offset, std::int64_t count);
    // Hands over the punching out of the count bytes from offset on (see BlockDevice::Trim), made
    // in turn with the copies: before any copy handed over after it, so that none is punched out.
    void Punch(std::int64_t offset, std::int64_t count);
    // Waits until every copy handed over is made. False, with errno set, when any copy made since
    // the writer began has failed: from then on, it always is.
    bool Wait();
    // Whether a copy handed over and not yet made reads or writes [offset, offset + count).
    bool Pending(std::int64_t offset, std::int64_t count);

private:
    struct Job {
        std::vector<CopySource> sources;  // none: a punch of bytes from to on
        std::int64_t to = 0, bytes = 0;
        std::int64_t low = 0, high = 0;  // the bytes its sources lie in
    };
    struct Range {
        std::int64_t offset, count;
    };
    struct Piece {
        std::int64_t from, count, at;  // at: where in the buffer
    };
    void Run();
    void RunWriteback();
    // Makes one copy; false with errno set when a read or a write failed.
    bool Do(const Job& job);
    // Reads the pieces into their places in the buffer.
    bool Gather();
    bool ReadWhole(std::uint8_t* into, std::int64_t count, std::int64_t offset);
    // Writes count bytes of the buffer to offset to on, leaving its zeros as holes where asked to.
    bool WriteOut(std::int64_t count, std::int64_t to);
    // Makes [offset, offset + count) read as zeros without writing them where it can: a hole of a
    // file is left alone, anything else punched out; written from zeros where it cannot.
    bool Zero(const std::uint8_t* zeros, std::int64_t count, std::int64_t offset);
    // Punches [offset, offset + count) out (fallocate); false when it is not, and from then on
    // when the file or device refuses punches.
    bool PunchOut(std::int64_t offset, std::int64_t count);
    bool WriteWhole(const std::uint8_t* from, std::int64_t count, std::int64_t offset);
    // Has the disk started on the range, from the writeback thread where there is one.
    void Send(std::int64_t offset, std::int64_t count);
    bool StartThreads();

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<Job> jobs_;     // handed over, not yet taken
    std::vector<Job> working_;  // taken, being made
    std::int64_t queued_ = 0;   // bytes of both
    int error_ = 0;             // errno of the first copy that failed
    bool punchRefused_ = false; // the file or device takes no punches
    bool holes_ = false;        // zeros left as holes
    bool file_ = false;         // fd is a file (its holes can be found)
    bool stopping_ = false;
    bool noThread_ = false;
    std::thread thread_;
    // The copying thread's own.
    std::unique_ptr<std::uint8_t[]> buffer_, span_;
    std::vector<Piece> pieces_;
    // The ranges to send to the disk, and the thread that does it.
    std::mutex sendMutex_;
    std::condition_variable sendWake_;
    std::vector<Range> sends_;
    bool sendStopping_ = false;
    std::thread sender_;
};

}  // namespace dos
