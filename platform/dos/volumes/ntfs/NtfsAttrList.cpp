// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/volumes/ntfs/NtfsAttrList.h"

#include <cstring>

#include "platform/dos/volumes/ntfs/NtfsLib.h"

namespace dos {

namespace {

constexpr std::size_t kNameAt = offsetof(ATTR_LIST_ENTRY, name);

// Rounds an entry up to a multiple of 8 bytes. Example: for a 26-byte kNameAt and a 4-character
// name, 26 + 8 = 34 becomes 40.
std::size_t EntryLength(std::size_t nameLength) { return (kNameAt + 2 * nameLength + 7) & ~std::size_t{7}; }

}  // namespace

// Walks the entries by their own length fields. Each entry is checked to hold its fixed part, to
// end within size and to keep its name inside itself. A length of at least kNameAt guarantees
// progress. On false, entries holds the ones parsed before the bad entry.
bool ParseAttrList(const std::uint8_t* bytes, std::size_t size, std::vector<AttrListEntry>& entries) {
    entries.clear();
    for (std::size_t at = 0; at < size;) {
        if (size - at < kNameAt) return false;
        const auto* e = reinterpret_cast<const ATTR_LIST_ENTRY*>(bytes + at);
        const std::size_t length = le16_to_cpu(e->length);
        const std::size_t nameEnd = std::size_t{e->name_offset} + 2 * std::size_t{e->name_length};
        if (length < kNameAt || length > size - at || nameEnd > length) return false;
        AttrListEntry entry;
        entry.type = le32_to_cpu(e->type);
        entry.lowestVcn = sle64_to_cpu(e->lowest_vcn);
        entry.reference = le64_to_cpu(e->mft_reference);
        entry.instance = le16_to_cpu(e->instance);
        entry.name.resize(e->name_length);
        // The name's bytes are copied as they lie, so the code units stay UTF-16LE and are not
        // swapped.
        if (!entry.name.empty()) std::memcpy(entry.name.data(), bytes + at + e->name_offset, 2 * entry.name.size());
        entries.push_back(std::move(entry));
        at += length;
    }
    return true;
}

// Lays out each entry with its name right at kNameAt, whatever name_offset it was parsed from, and
// pads it to EntryLength. Length is stored in 16 bits and the name length in 8.
std::vector<std::uint8_t> EncodeAttrList(const std::vector<AttrListEntry>& entries) {
    std::vector<std::uint8_t> bytes;
    for (const AttrListEntry& entry : entries) {
        const std::size_t at = bytes.size();
        const std::size_t length = EntryLength(entry.name.size());
        // resize zero-fills, so the padding and any header field not set below are written as
        // zeroes.
        bytes.resize(at + length, 0);
        auto* e = reinterpret_cast<ATTR_LIST_ENTRY*>(bytes.data() + at);
        e->type = static_cast<ATTR_TYPES>(cpu_to_le32(entry.type));
        e->length = cpu_to_le16(static_cast<u16>(length));
        e->name_length = static_cast<u8>(entry.name.size());
        e->name_offset = static_cast<u8>(kNameAt);
        e->lowest_vcn = cpu_to_sle64(entry.lowestVcn);
        e->mft_reference = cpu_to_le64(entry.reference);
        e->instance = cpu_to_le16(entry.instance);
        if (!entry.name.empty()) std::memcpy(bytes.data() + at + kNameAt, entry.name.data(), 2 * entry.name.size());
    }
    return bytes;
}

// Walks the attribute records with the same bounds checks as the MFT walk and makes one list entry
// per record, all with the reference the caller gives. The record's magic and in-use flag are not
// looked at.
bool RecordAttributes(const std::uint8_t* image, std::size_t size, std::uint64_t reference,
                      std::vector<AttrListEntry>& entries) {
    entries.clear();
    const auto* m = reinterpret_cast<const MFT_RECORD*>(image);
    const std::size_t used = le32_to_cpu(m->bytes_in_use);
    if (used > size) return false;
    for (std::size_t at = le16_to_cpu(m->attrs_offset);;) {
        if (at > used || used - at < 8) return false;
        const auto* a = reinterpret_cast<const ATTR_RECORD*>(image + at);
        if (a->type == AT_END) return true;
        const std::size_t length = le32_to_cpu(a->length);
        const std::size_t nameEnd = std::size_t{le16_to_cpu(a->name_offset)} + 2 * std::size_t{a->name_length};
        if (length < offsetof(ATTR_RECORD, value_length) || length > used - at || nameEnd > length) return false;
        if (a->type != AT_ATTRIBUTE_LIST) {
            AttrListEntry entry;
            entry.type = le32_to_cpu(a->type);
            // Resident attributes have no lowest_vcn field, so they get 0.
            entry.lowestVcn = a->non_resident ? sle64_to_cpu(a->lowest_vcn) : 0;
            entry.reference = reference;
            entry.instance = le16_to_cpu(a->instance);
            entry.name.resize(a->name_length);
            if (!entry.name.empty()) {
                std::memcpy(entry.name.data(), image + at + le16_to_cpu(a->name_offset), 2 * entry.name.size());
            }
            entries.push_back(std::move(entry));
        }
        at += length;
    }
}

}  // namespace dos
