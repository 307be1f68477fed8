// SPDX-License-Identifier: GPL-2.0-or-later
// The extent map: a file's retrieval pointers read batch by batch into extent records, and the
// merge that leaves one record per fragment.
#include <cstring>

#include "engine/DefragAPI.h"

namespace DefragAPI {

namespace {

constexpr plat::DWORD kReplySize = plat::kReplyHeaderSize + kRetrievalBatch * sizeof(plat::RETRIEVAL_POINTERS_EXTENT);
static_assert(kReplySize == 65552);

}  // namespace

void ExtentListDeleter::operator()(TExtentList* list) const { FreeExtentList(list); }

namespace {

// The last list released, emptied, for the next NewExtentList: a run counts file after file, and
// would otherwise allocate a list and its records' block for every one. A list grown larger
// than this is given back to the heap instead.
constexpr std::size_t kKeptRecords = 4096;
TExtentList* spareList = nullptr;

}  // namespace

ExtentListPtr NewExtentList() {
    TExtentList* list = spareList != nullptr ? spareList : new TExtentList;
    spareList = nullptr;
    return ExtentListPtr(list);
}

plat::NTSTATUS ReadExtents(plat::HANDLE hFile, std::int64_t& Count, std::int64_t& Total, TExtentList& List) {
    Count = 0;
    Total = 0;
    std::int64_t startingVcn = 0;
    // One reply buffer for the run: every file is read into it, one request at a time. Only its
    // head is cleared before each request: a reply that writes nothing reads as no entries.
    static const std::unique_ptr<std::uint64_t[]> reply(new std::uint64_t[kReplySize / sizeof(std::uint64_t)]);
    auto* bytes = reinterpret_cast<std::uint8_t*>(reply.get());
    for (;;) {
        plat::STARTING_VCN_INPUT_BUFFER input{startingVcn};
        std::memset(bytes, 0, plat::kReplyHeaderSize);
        plat::NTSTATUS status = IssueFsControl(hFile, plat::FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input,
                                               bytes, kReplySize);
        if (status != plat::STATUS_SUCCESS && status != plat::STATUS_BUFFER_OVERFLOW) return status;

        plat::DWORD extentCount;
        std::int64_t vcn;
        std::memcpy(&extentCount, bytes + offsetof(plat::RETRIEVAL_POINTERS_BUFFER, ExtentCount), sizeof extentCount);
        std::memcpy(&vcn, bytes + offsetof(plat::RETRIEVAL_POINTERS_BUFFER, StartingVcn), sizeof vcn);
        // A reply can describe no more runs than the buffer holds.
        if (extentCount > kRetrievalBatch) return plat::STATUS_UNSUCCESSFUL;
        for (plat::DWORD k = 0; k < extentCount; ++k) {
            plat::RETRIEVAL_POINTERS_EXTENT entry;
            std::memcpy(&entry, bytes + plat::kReplyHeaderSize + k * sizeof entry, sizeof entry);
            // A run must cover at least one VCN of the file and lie on the volume or nowhere; a
            // reply that says otherwise is no map to act on, and its sums could not be formed.
            // The records before it stay, as after any failed request.
            std::int64_t length = 0;
            std::int64_t total = 0;
            std::int64_t end = 0;
            if (vcn < 0 || entry.NextVcn <= vcn || entry.Lcn < NoLcn ||
                __builtin_sub_overflow(entry.NextVcn, vcn, &length) || __builtin_add_overflow(Total, length, &total) ||
                (entry.Lcn != NoLcn && __builtin_add_overflow(entry.Lcn, length, &end))) {
                return plat::STATUS_UNSUCCESSFUL;
            }
            List.Append(TExtentRec{vcn, entry.Lcn, length, length});
            ++Count;
            Total = total;
            vcn = entry.NextVcn;
        }
        if (status == plat::STATUS_SUCCESS) return plat::STATUS_SUCCESS;
        // More follows from the last entry's end. A reply that does not get past where the
        // request began would be asked again forever: end the reading as failed.
        if (extentCount == 0 || vcn <= startingVcn) return plat::STATUS_UNSUCCESSFUL;
        startingVcn = vcn;
    }
}

// One pass with a read and a write position: the current record (at the write position) absorbs
// each follower that is virtual or continues it on the volume. Equivalent to deleting folded
// records one by one, without moving the rest of the list each time.
void MergeExtents(std::int64_t& Count, TExtentList& List) {
    auto& items = List.Items();
    if (items.size() < 2) return;
    std::size_t current = 0;
    for (std::size_t next = 1; next < items.size(); ++next) {
        TExtentRec& cur = items[current];
        const TExtentRec& following = items[next];
        if (following.Lcn == NoLcn) {
            cur.Span += following.Length;
            --Count;
        } else if (std::int64_t end = 0; cur.Lcn != NoLcn && !__builtin_add_overflow(cur.Lcn, cur.Length, &end) &&
                                          following.Lcn == end) {
            cur.Length += following.Length;
            cur.Span += following.Span;
            --Count;
        } else {
            // A virtual first record is never joined to the physical run after it: it has no
            // clusters that the run could continue.
            ++current;
            if (current != next) items[current] = following;
        }
    }
    items.resize(current + 1);
}

void FreeExtentList(TExtentList* List) {
    if (List == nullptr) return;
    if (spareList == nullptr && List->Items().capacity() <= kKeptRecords) {
        List->Items().clear();  // the records are released; their block stays for the next list
        spareList = List;
        return;
    }
    delete List;
}

}  // namespace DefragAPI
