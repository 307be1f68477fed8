// SPDX-License-Identifier: GPL-2.0-or-later
// The seam's own declarations checked against the system's, as mingw-w64 declares them: every
// constant, and the size and member offsets of every record the program hands to the system.
// Wine cannot run the control requests, so this is where a wrong layout or code shows.
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>

// Every constant the seam declares, by name (but ERROR_FILE_SYSTEM_LIMITATION, which mingw-w64's
// winerror.h does not declare). Read here before the system headers turn these
// names into macros, and compared after.
#define OMBRIX_SEAM_CONSTANTS(X)                                                                             \
    X(TRUE) X(FALSE) X(MAX_PATH) X(INFINITE) X(WAIT_OBJECT_0) X(WAIT_FAILED)                                  \
    X(GENERIC_READ) X(GENERIC_WRITE) X(FILE_SHARE_READ) X(FILE_SHARE_WRITE) X(FILE_SHARE_DELETE)               \
    X(OPEN_EXISTING) X(FILE_ATTRIBUTE_NORMAL) X(FILE_FLAG_NO_BUFFERING)                                       \
    X(FILE_ATTRIBUTE_READONLY) X(FILE_ATTRIBUTE_HIDDEN) X(FILE_ATTRIBUTE_SYSTEM) X(FILE_ATTRIBUTE_DIRECTORY)  \
    X(FILE_ATTRIBUTE_ARCHIVE) X(FILE_ATTRIBUTE_SPARSE_FILE) X(FILE_ATTRIBUTE_REPARSE_POINT)                   \
    X(FILE_ATTRIBUTE_COMPRESSED)                                                                              \
    X(DRIVE_UNKNOWN) X(DRIVE_NO_ROOT_DIR) X(DRIVE_REMOVABLE) X(DRIVE_FIXED) X(DRIVE_REMOTE) X(DRIVE_CDROM)    \
    X(DRIVE_RAMDISK)                                                                                          \
    X(ERROR_SUCCESS) X(ERROR_INVALID_FUNCTION) X(ERROR_FILE_NOT_FOUND) X(ERROR_PATH_NOT_FOUND)                 \
    X(ERROR_TOO_MANY_OPEN_FILES) X(ERROR_ACCESS_DENIED) X(ERROR_INVALID_HANDLE) X(ERROR_NOT_ENOUGH_MEMORY)    \
    X(ERROR_INVALID_DRIVE) X(ERROR_NO_MORE_FILES) X(ERROR_WRITE_PROTECT) X(ERROR_NOT_READY) X(ERROR_CRC)      \
    X(ERROR_SHARING_VIOLATION) X(ERROR_LOCK_VIOLATION) X(ERROR_HANDLE_EOF) X(ERROR_NOT_SUPPORTED)             \
    X(ERROR_BAD_NETPATH) X(ERROR_INVALID_PARAMETER) X(ERROR_DISK_FULL) X(ERROR_INSUFFICIENT_BUFFER)           \
    X(ERROR_INVALID_NAME) X(ERROR_DIR_NOT_EMPTY) X(ERROR_BUSY) X(ERROR_ALREADY_EXISTS)                        \
    X(ERROR_FILENAME_EXCED_RANGE) X(ERROR_DIRECTORY) X(ERROR_FILE_CORRUPT) X(ERROR_DISK_CORRUPT)              \
    X(ERROR_IO_DEVICE) X(ERROR_RESOURCE_TYPE_NOT_FOUND) X(ERROR_CANT_RESOLVE_FILENAME)                        \
    X(ERROR_UNRECOGNIZED_VOLUME) X(ERROR_OPERATION_ABORTED)                                                   \
    X(STATUS_SUCCESS) X(STATUS_PENDING) X(STATUS_BUFFER_OVERFLOW) X(STATUS_UNSUCCESSFUL)                      \
    X(STATUS_INVALID_HANDLE) X(STATUS_INVALID_PARAMETER) X(STATUS_INVALID_DEVICE_REQUEST)                     \
    X(STATUS_END_OF_FILE) X(STATUS_ACCESS_DENIED) X(STATUS_BUFFER_TOO_SMALL) X(STATUS_ALREADY_COMMITTED)      \
    X(STATUS_DISK_CORRUPT_ERROR) X(STATUS_MEDIA_WRITE_PROTECTED) X(STATUS_NOT_SUPPORTED)                      \
    X(STATUS_IO_DEVICE_ERROR) X(STATUS_DISK_FULL) X(STATUS_FILE_CORRUPT_ERROR)                                \
    X(STATUS_INSUFFICIENT_RESOURCES) X(STATUS_FILE_SYSTEM_LIMITATION)                                         \
    X(FSCTL_GET_VOLUME_BITMAP) X(FSCTL_GET_RETRIEVAL_POINTERS) X(FSCTL_MOVE_FILE)                             \
    X(FORMAT_MESSAGE_IGNORE_INSERTS) X(FORMAT_MESSAGE_FROM_SYSTEM)

namespace seam {
// Checks at build time that the seam's plat:: constants and records match the system's own. Each
// constant is first copied into seam::NAME_ while NAME still means plat::NAME. The system headers
// then turn many of those names into macros, and each copy is compared with the system value by
// static_assert. Records are compared by total size and by each member's offset and size, and both
// reply headers are checked against plat::kReplyHeaderSize. Nothing here runs: a mismatch stops
// the build, and the message names the constant or member.
#define OMBRIX_READ(name) constexpr std::uint32_t name##_ = static_cast<std::uint32_t>(plat::name);
OMBRIX_SEAM_CONSTANTS(OMBRIX_READ)
#undef OMBRIX_READ
}  // namespace seam

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The status values come from ntstatus.h alone; windows.h would declare some of them too.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winioctl.h>
#include <winternl.h>

// After the includes, each name here expands to the system's macro or declaration, while
// seam::name_ holds the seam's value from before. Both sides are cast to 32 bits, so a signed
// NTSTATUS and an unsigned DWORD with the same bit pattern compare equal.
#define OMBRIX_COMPARE(name) static_assert(seam::name##_ == static_cast<std::uint32_t>(name), #name);
OMBRIX_SEAM_CONSTANTS(OMBRIX_COMPARE)
#undef OMBRIX_COMPARE

// Every record: its size, and each member's offset and size.
#define OMBRIX_SAME_RECORD(record) static_assert(sizeof(plat::record) == sizeof(::record), #record);
#define OMBRIX_SAME_MEMBER(record, member)                                                        \
    static_assert(offsetof(plat::record, member) == offsetof(::record, member), #record "." #member); \
    static_assert(sizeof(plat::record::member) == sizeof(::record::member), #record "." #member);

OMBRIX_SAME_RECORD(FILETIME)
OMBRIX_SAME_MEMBER(FILETIME, dwLowDateTime)
OMBRIX_SAME_MEMBER(FILETIME, dwHighDateTime)

OMBRIX_SAME_RECORD(WIN32_FIND_DATAA)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, dwFileAttributes)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, ftCreationTime)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, ftLastAccessTime)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, ftLastWriteTime)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, nFileSizeHigh)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, nFileSizeLow)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, dwReserved0)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, dwReserved1)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, cFileName)
OMBRIX_SAME_MEMBER(WIN32_FIND_DATAA, cAlternateFileName)

OMBRIX_SAME_RECORD(IO_STATUS_BLOCK)
OMBRIX_SAME_MEMBER(IO_STATUS_BLOCK, Status)
OMBRIX_SAME_MEMBER(IO_STATUS_BLOCK, Pointer)
OMBRIX_SAME_MEMBER(IO_STATUS_BLOCK, Information)

OMBRIX_SAME_RECORD(VS_FIXEDFILEINFO)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwSignature)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwStrucVersion)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileVersionMS)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileVersionLS)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwProductVersionMS)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwProductVersionLS)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileFlagsMask)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileFlags)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileOS)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileType)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileSubtype)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileDateMS)
OMBRIX_SAME_MEMBER(VS_FIXEDFILEINFO, dwFileDateLS)

OMBRIX_SAME_RECORD(STARTING_VCN_INPUT_BUFFER)
OMBRIX_SAME_MEMBER(STARTING_VCN_INPUT_BUFFER, StartingVcn)

OMBRIX_SAME_RECORD(RETRIEVAL_POINTERS_BUFFER)
OMBRIX_SAME_MEMBER(RETRIEVAL_POINTERS_BUFFER, ExtentCount)
OMBRIX_SAME_MEMBER(RETRIEVAL_POINTERS_BUFFER, StartingVcn)
OMBRIX_SAME_MEMBER(RETRIEVAL_POINTERS_BUFFER, Extents)
// The extent is an unnamed record in the system's declaration: compared through the array.
static_assert(sizeof(plat::RETRIEVAL_POINTERS_EXTENT) == sizeof(::RETRIEVAL_POINTERS_BUFFER::Extents[0]));
// The system's extent has no name of its own, so its member offsets are taken inside the buffer.
// Each one is the member's offset within Extents[0] minus the offset of Extents, which gives the
// member's place within one extent.
static_assert(offsetof(plat::RETRIEVAL_POINTERS_EXTENT, NextVcn) ==
              offsetof(::RETRIEVAL_POINTERS_BUFFER, Extents[0].NextVcn) - offsetof(::RETRIEVAL_POINTERS_BUFFER, Extents));
static_assert(offsetof(plat::RETRIEVAL_POINTERS_EXTENT, Lcn) ==
              offsetof(::RETRIEVAL_POINTERS_BUFFER, Extents[0].Lcn) - offsetof(::RETRIEVAL_POINTERS_BUFFER, Extents));

// STARTING_LCN_INPUT_BUFFER is the input to FSCTL_GET_VOLUME_BITMAP, whose reply is
// VOLUME_BITMAP_BUFFER. STARTING_VCN_INPUT_BUFFER and RETRIEVAL_POINTERS_BUFFER are the input and
// reply of FSCTL_GET_RETRIEVAL_POINTERS in the same way.
OMBRIX_SAME_RECORD(STARTING_LCN_INPUT_BUFFER)
OMBRIX_SAME_MEMBER(STARTING_LCN_INPUT_BUFFER, StartingLcn)

OMBRIX_SAME_RECORD(VOLUME_BITMAP_BUFFER)
OMBRIX_SAME_MEMBER(VOLUME_BITMAP_BUFFER, StartingLcn)
OMBRIX_SAME_MEMBER(VOLUME_BITMAP_BUFFER, BitmapSize)
OMBRIX_SAME_MEMBER(VOLUME_BITMAP_BUFFER, Buffer)

OMBRIX_SAME_RECORD(MOVE_FILE_DATA)
OMBRIX_SAME_MEMBER(MOVE_FILE_DATA, FileHandle)
OMBRIX_SAME_MEMBER(MOVE_FILE_DATA, StartingVcn)
OMBRIX_SAME_MEMBER(MOVE_FILE_DATA, StartingLcn)
OMBRIX_SAME_MEMBER(MOVE_FILE_DATA, ClusterCount)

static_assert(offsetof(::RETRIEVAL_POINTERS_BUFFER, Extents) == plat::kReplyHeaderSize);
// Each reply's variable tail (the extents or the bitmap bytes) starts right after a header of the
// same size. Code that finds either tail at plat::kReplyHeaderSize therefore reads it where the
// system writes it.
static_assert(offsetof(::VOLUME_BITMAP_BUFFER, Buffer) == plat::kReplyHeaderSize);
