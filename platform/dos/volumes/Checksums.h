// SPDX-License-Identifier: GPL-2.0-or-later
// Checksums of bytes for the journal: CRC-32C (Castagnoli), as storage formats use it to tell
// written bytes from damaged ones, with the processor's own instruction where it has one; and a
// 64-bit hash that tells one version of a record's bytes from another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

// The CRC of size bytes at data, continuing from crc (0 to begin).
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

// A 64-bit hash of size bytes at data: equal bytes give equal hashes, and two versions of a
// sector that differ give different ones but with a chance of 2^-64 (not a defence against
// bytes made to collide, which nothing here meets).
std::uint64_t Hash64(const void* data, std::size_t size);

}  // namespace dos
