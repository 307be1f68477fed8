// SPDX-License-Identifier: GPL-2.0-or-later
// CRC-32C (Castagnoli), as storage formats use it to tell written bytes from damaged ones; with
// the processor's own instruction where it has one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

// The CRC of size bytes at data, continuing from crc (0 to begin).
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace dos
