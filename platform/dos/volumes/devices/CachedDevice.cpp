// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/devices/CachedDevice.h"

#include <algorithm>
#include <cstring>

namespace dos {

// On a hit the block moves to the front of ages_ (splice keeps its iterator valid). On a miss it
// is read whole and, only once every byte is in, kept, pushing out the least recently used block
// when kBlocks are held. A failed or empty read keeps nothing.
CachedDevice::Block* CachedDevice::Get(std::int64_t index) {
    auto it = blocks_.find(index);
    if (it != blocks_.end()) {
        ages_.splice(ages_.begin(), ages_, it->second.age);
        return &it->second;
    }
    const std::int64_t start = index * kBlockBytes;
    // Short at the device's end; zero or less means the index lies past it.
    const std::int64_t length = std::min(kBlockBytes, Size() - start);
    if (length <= 0) return nullptr;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kBlockBytes]);
    for (std::int64_t done = 0; done < length;) {
        const std::int64_t n = inner_->Read(bytes.get() + done, length - done, start + done);
        if (n <= 0) return nullptr;
        done += n;
    }
    if (blocks_.size() >= kBlocks) {
        blocks_.erase(ages_.back());
        ages_.pop_back();
    }
    ages_.push_front(index);
    return &blocks_.emplace(index, Block{std::move(bytes), length, ages_.begin()}).first->second;
}

std::int64_t CachedDevice::Read(void* buffer, std::int64_t count, std::int64_t offset) {
    // Large, negative or oddly placed reads skip the blocks entirely.
    if (count > kSmallRead || offset < 0 || count < 0) return inner_->Read(buffer, count, offset);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    // A read may span blocks: offset 65530, count 16 takes 6 bytes from block 0 and 10 from block
    // 1.
    while (done < count) {
        const std::int64_t at = offset + done;
        Block* block = Get(at / kBlockBytes);
        // Returns what was already copied; with nothing yet, the inner device's own result and
        // errno stand.
        if (block == nullptr) return done > 0 ? done : inner_->Read(buffer, count, offset);
        const std::int64_t within = at % kBlockBytes;
        // Past the device's end: a short count, as pread gives.
        if (within >= block->length) break;
        const std::int64_t n = std::min(count - done, block->length - within);
        std::memcpy(out + done, block->bytes.get() + within, static_cast<std::size_t>(n));
        done += n;
    }
    return done;
}

void CachedDevice::Written(const void* buffer, std::int64_t count, std::int64_t offset) {
    if (count <= 0) return;
    // Every block the range meets, e.g. offset 65000, count 2000 meets blocks 0 and 1; blocks not
    // kept are skipped.
    for (std::int64_t index = offset / kBlockBytes; index <= (offset + count - 1) / kBlockBytes; ++index) {
        auto it = blocks_.find(index);
        if (it == blocks_.end()) continue;
        if (buffer == nullptr) {
            ages_.erase(it->second.age);
            blocks_.erase(it);
            continue;
        }
        const std::int64_t start = index * kBlockBytes;
        const std::int64_t from = std::max(offset, start);
        // Clipped to the block's length, so a short last block is never written past.
        const std::int64_t to = std::min(offset + count, start + it->second.length);
        if (from < to) {
            std::memcpy(it->second.bytes.get() + (from - start), static_cast<const std::uint8_t*>(buffer) + (from - offset),
                        static_cast<std::size_t>(to - from));
        }
    }
}

std::int64_t CachedDevice::Write(const void* buffer, std::int64_t count, std::int64_t offset) {
    const std::int64_t done = inner_->Write(buffer, count, offset);
    // Even a write that failed may have changed any part of the range.
    if (done == count) {
        Written(buffer, count, offset);
    } else {
        Written(nullptr, count, offset);
    }
    return done;
}

bool CachedDevice::Copy(std::int64_t from, std::int64_t to, std::int64_t count) {
    const bool copied = inner_->Copy(from, to, count);
    // Dropped whether or not the copy succeeded, since the target bytes never pass through here.
    Written(nullptr, count, to);
    return copied;
}

bool CachedDevice::CopyGathered(const CopySource* sources, std::size_t count, std::int64_t to) {
    const bool copied = inner_->CopyGathered(sources, count, to);
    std::int64_t total = 0;
    // The target span is the sum of the sources' counts.
    for (std::size_t i = 0; i < count; ++i) total += sources[i].count;
    Written(nullptr, total, to);
    return copied;
}

}  // namespace dos
