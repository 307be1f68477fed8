// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/Checksums.h"

#include <array>
#include <cstring>

namespace dos {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected

// Eight tables: eight bytes a step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// t[0] is the bytewise table of the reflected polynomial. Each t[k] gives the CRC of byte i
// followed by k zero bytes. Portable can then fold eight bytes with eight lookups instead of eight
// dependent steps. The tables are built at compile time.
constexpr Tables MakeTables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPolynomial : 0);
        t[0][i] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr Tables kTables = MakeTables();

std::uint32_t Portable(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // The running CRC is folded into the first four bytes. Each byte is then looked up in the
        // table for its distance from the end of the word: the first byte in kTables[7], the last
        // in kTables[0].
        word ^= crc;
        crc = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
              kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
              kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// The instruction keeps the same reflected state as Portable, so the two are interchangeable
// mid-stream. The 64-bit form leaves the CRC in the low 32 bits.
__attribute__((target("sse4.2"))) std::uint32_t Instruction(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
    std::uint64_t c = crc;
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        size -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (size-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Inverting on entry and again on exit cancels between calls. So Crc32c(Crc32c(0, a), b) gives
    // the CRC of a followed by b.
    crc = ~crc;
#if defined(__x86_64__)
    // The processor is asked only once per process; later calls reuse the answer.
    static const bool instruction = __builtin_cpu_supports("sse4.2");
    crc = instruction ? Instruction(crc, p, size) : Portable(crc, p, size);
#else
    crc = Portable(crc, p, size);
#endif
    return ~crc;
}

std::uint64_t Hash64(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Seeding with the size keeps inputs apart whose zero-padded last words agree. For example,
    // "abc" and "abc\0" pad to the same word but start from different states.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ size;
    const auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    };
    for (; size >= 8; size -= 8, p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        mix(word);
    }
    if (size > 0) {
        std::uint64_t word = 0;
        // A short tail is copied into a zeroed word, so at most size bytes are read.
        std::memcpy(&word, p, size);
        mix(word);
    }
    // The final shifts and multiply spread the last word's bits over the whole result.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return h;
}

}  // namespace dos
