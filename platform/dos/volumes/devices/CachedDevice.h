// SPDX-License-Identifier: GPL-2.0-or-later
// A device whose small reads are served from aligned blocks kept in memory: the records, index
// blocks and bitmap of a volume are read many times over while it is walked, and a record read
// brings its neighbours with it. The volume is held exclusively and every write passes through
// here, so the blocks kept stay true; large reads (the data of moves) go straight to the device.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "platform/dos/volumes/devices/BlockDevice.h"

namespace dos {

class CachedDevice : public BlockDevice {
public:
    explicit CachedDevice(std::unique_ptr<BlockDevice> inner) : inner_(std::move(inner)) {}

    std::int64_t Size() const override { return inner_->Size(); }
    bool Writable() const override { return inner_->Writable(); }
    bool IsBlockDevice() const override { return inner_->IsBlockDevice(); }
    std::string Key() const override { return inner_->Key(); }
    std::int64_t Read(void* buffer, std::int64_t count, std::int64_t offset) override;
    std::int64_t Write(const void* buffer, std::int64_t count, std::int64_t offset) override;
    bool Barrier() override { return inner_->Barrier(); }
    bool Copy(std::int64_t from, std::int64_t to, std::int64_t count) override;
    bool CopyGathered(const CopySource* sources, std::size_t count, std::int64_t to) override;
    void CopyZerosAsHoles() override { inner_->CopyZerosAsHoles(); }
    bool Trim(std::int64_t offset, std::int64_t count) override {
        const bool trimmed = inner_->Trim(offset, count);
        if (trimmed) Written(nullptr, count, offset);
        return trimmed;
    }

private:
    static constexpr std::int64_t kBlockBytes = std::int64_t{64} << 10;
    static constexpr std::size_t kBlocks = 256;  // 16 MiB
    // Reads at most this large are served from blocks.
    static constexpr std::int64_t kSmallRead = std::int64_t{16} << 10;

    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::int64_t length;  // short at the device's end
        std::list<std::int64_t>::iterator age;
    };
    // The block with this index, read on first use; nullptr when it cannot be read.
    Block* Get(std::int64_t index);
    // Brings the kept blocks that [offset, offset + count) meets up to date after a write of buffer
    // there, or drops them when buffer is nullptr (the device wrote without the bytes passing here).
    void Written(const void* buffer, std::int64_t count, std::int64_t offset);

    std::unique_ptr<BlockDevice> inner_;
    std::unordered_map<std::int64_t, Block> blocks_;
    std::list<std::int64_t> ages_;  // most recently used first
};

}  // namespace dos
