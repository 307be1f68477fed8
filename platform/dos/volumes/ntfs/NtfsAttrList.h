// SPDX-License-Identifier: GPL-2.0-or-later
// An attribute list: where a file's attributes lie when they take more than its base record, one
// entry for each attribute record (each extent of a mapping too), in the order of type, name and
// first VCN. Kept in the base record (resident) or in clusters of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dos {

struct AttrListEntry {
    std::uint32_t type = 0;
    std::int64_t lowestVcn = 0;
    std::uint64_t reference = 0;  // the MFT record holding it, with its sequence number
    std::uint16_t instance = 0;
    std::vector<std::uint16_t> name;  // UTF-16LE
};

// False when the bytes are not a well-formed list.
bool ParseAttrList(const std::uint8_t* bytes, std::size_t size, std::vector<AttrListEntry>& entries);
std::vector<std::uint8_t> EncodeAttrList(const std::vector<AttrListEntry>& entries);
// The entries of every attribute in a base record's image (the attribute list itself left out),
// which a list made for the record begins with. False when the record is malformed.
bool RecordAttributes(const std::uint8_t* image, std::size_t size, std::uint64_t reference,
                      std::vector<AttrListEntry>& entries);

}  // namespace dos
