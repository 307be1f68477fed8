// SPDX-License-Identifier: GPL-2.0-or-later
// The platform seam: the Windows operations Ombrix uses, shaped as the Windows calls.
// platform/windows forwards them to the system; platform/dos implements them on Linux.
// Everything lives in namespace plat so the real Windows declarations never collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = int;
using NTSTATUS = std::int32_t;
using HANDLE = void*;
using LONGLONG = std::int64_t;

// BOOL is a plain int, so a success test should compare a result with FALSE rather than with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// reinterpret_cast cannot appear in a constant expression, so this is an inline const rather than
// a constexpr. Inline keeps one definition across translation units. The value is all bits set,
// which is distinct from nullptr: OwnedHandle and OwnedSearch treat it as owning nothing, while
// MutexOwnership uses nullptr instead.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Sizes cFileName in WIN32_FIND_DATAA, so a found name and its terminator must fit in 260 chars.
constexpr DWORD MAX_PATH = 260;
// INFINITE is an argument to WaitForSingleObject, while WAIT_FAILED is one of its results; they
// share the value 0xFFFFFFFF but never meet in the same position.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Access, sharing, disposition, flags.
constexpr DWORD GENERIC_READ = 0x80000000;
// Access and share values are single bits combined with | into CreateFileA's desiredAccess and
// shareMode. OPEN_EXISTING is a disposition value, not a bit, and goes alone in
// creationDisposition.
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;

// Attribute bits of a directory entry.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
// These are bits of dwFileAttributes, and an entry can carry several at once, so test them with &.
// For example, a hidden read-only directory has 0x10 | 0x2 | 0x1 = 0x13, which an == test against
// FILE_ATTRIBUTE_DIRECTORY would miss.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x800;

// Drive types.
constexpr UINT DRIVE_UNKNOWN = 0;
// GetDriveTypeA returns exactly one of these values; they are not bits, so compare them with ==.
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// Win32 error codes the program can meet.
constexpr DWORD ERROR_SUCCESS = 0;
// These are the codes carried by GetLastError and SetLastError and named by FormatMessageA. On
// Linux, ErrorFromErrno maps errno values onto them.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_DISK_CORRUPT = 1393;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_FILE_SYSTEM_LIMITATION = 665;

// NT status values.
constexpr NTSTATUS STATUS_SUCCESS = 0;
// The cast wraps values of 0x80000000 and above into negative int32 values, so only STATUS_SUCCESS
// and STATUS_PENDING are non-negative. STATUS_BUFFER_OVERFLOW is negative, yet AnswerFsControl
// returns it with a partly filled reply, so a negative status does not always mean that no data
// came back.
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_ALREADY_COMMITTED = static_cast<NTSTATUS>(0xC0000021);
constexpr NTSTATUS STATUS_DISK_CORRUPT_ERROR = static_cast<NTSTATUS>(0xC0000032);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185);
constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007F);
constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR = static_cast<NTSTATUS>(0xC0000102);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_FILE_SYSTEM_LIMITATION = static_cast<NTSTATUS>(0xC0000427);

// File-system control codes.
constexpr DWORD FSCTL_GET_VOLUME_BITMAP = 0x9006F;
constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
constexpr DWORD FSCTL_MOVE_FILE = 0x90074;

// FormatMessageA flags.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// Holds a 64-bit value split into 32-bit halves; rebuild it as (uint64_t(dwHighDateTime) << 32) |
// dwLowDateTime.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Filled by FindFirstFileA and FindNextFileA. The size is split in two the same way as FILETIME:
// nFileSizeHigh 1 with nFileSizeLow 0 is 4294967296 bytes.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
};

// Status shares storage with Pointer, so the union is pointer-sized, and Information is
// pointer-sized as well. The whole block is therefore two pointers wide on any build.
struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        void* Pointer;
    };
    std::uintptr_t Information;
};

// Each version DWORD packs two 16-bit parts, so dwFileVersionMS 0x00020003 reads as 2 in its high
// word and 3 in its low word.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

// Records of the three control requests, laid out as the system lays them out.
struct STARTING_VCN_INPUT_BUFFER {
    LONGLONG StartingVcn;
};

// NextVcn is the VCN just past an extent. An extent's length is its NextVcn minus the previous
// extent's NextVcn, or minus the buffer's StartingVcn for the first one. Example: with StartingVcn
// 0 and extents {8, 100} and {20, 500}, VCNs 0 to 7 lie at LCN 100 and VCNs 8 to 19 at LCN 500.
struct RETRIEVAL_POINTERS_EXTENT {
    LONGLONG NextVcn;
    LONGLONG Lcn;
};

// Extents[1] only marks where a variable-length array begins. Replies are written by byte offset
// from kReplyHeaderSize onward, with as many extents as the caller's buffer holds.
struct RETRIEVAL_POINTERS_BUFFER {
    DWORD ExtentCount;
    LONGLONG StartingVcn;
    RETRIEVAL_POINTERS_EXTENT Extents[1];
};

struct STARTING_LCN_INPUT_BUFFER {
    LONGLONG StartingLcn;
};

// The reply holds one bit per cluster starting at StartingLcn. As VolumeBitmap fills it,
// BitmapSize counts the clusters from StartingLcn to the volume's end, even when fewer bits fit in
// Buffer.
struct VOLUME_BITMAP_BUFFER {
    LONGLONG StartingLcn;
    LONGLONG BitmapSize;
    BYTE Buffer[1];
};

// On a 64-bit build this is 8 + 8 + 8 + 4 bytes, padded to 32 by the 8-byte alignment of its
// members.
struct MOVE_FILE_DATA {
    HANDLE FileHandle;
    LONGLONG StartingVcn;
    LONGLONG StartingLcn;
    DWORD ClusterCount;
};

// The fixed part of a retrieval-pointers or bitmap reply, before its extents or its bits.
constexpr DWORD kReplyHeaderSize = 16;

static_assert(sizeof(STARTING_VCN_INPUT_BUFFER) == 8);
// Replies are written through byte offsets, so these checks hold the structs to that layout.
// ExtentCount's 4 bytes and 4 padding bytes before the 8-aligned StartingVcn make the 16-byte
// header.
static_assert(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) == kReplyHeaderSize);
static_assert(sizeof(RETRIEVAL_POINTERS_EXTENT) == 16);
static_assert(offsetof(VOLUME_BITMAP_BUFFER, Buffer) == kReplyHeaderSize);
// Checked only where pointers are 8 bytes; a build with 4-byte pointers passes this assertion
// without any size check.
static_assert(sizeof(void*) != 8 || sizeof(MOVE_FILE_DATA) == 32);

// ---- Process: arguments, console, exit, identity ----

// Records the process's arguments; the entry point calls it before anything else.
void InitProcess(int argc, char** argv);
// The command-line arguments after the program's name; empty arguments are dropped.
std::vector<std::string> GetArguments();
// Writes Text and CR LF to standard output.
void WriteLine(const std::string& text);
// Writes any buffered output.
void FlushOutput();
// Writes a report to standard error (for errors that escape the run).
void WriteError(const std::string& text);
// Flushes output, releases what the platform holds, and ends the process.
[[noreturn]] void ExitProcess(UINT exitCode);

// The version calls go in this order: GetFileVersionInfoSizeA gives the size of the block that
// GetFileVersionInfoA fills, and VerQueryValueA then reads that filled block.
DWORD GetModuleFileNameA(HANDLE module, char* fileName, DWORD size);
DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle);
BOOL GetFileVersionInfoA(const char* fileName, DWORD handle, DWORD len, void* data);
BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* len);

// ---- Errors ----
DWORD GetLastError();
void SetLastError(DWORD code);
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                     DWORD size, void* arguments);

// ---- Code pages ----
BOOL CharToOemA(const char* src, char* dst);
BOOL IsDBCSLeadByte(BYTE testChar);

// ---- Named mutex ----
HANDLE CreateMutexA(void* securityAttributes, BOOL initialOwner, const char* name);
// MutexOwnership calls this when it lets go, so ownership taken at CreateMutexA with initialOwner
// TRUE is released on every way out. The mutex handle itself is not closed by it.
BOOL ReleaseMutex(HANDLE mutex);

// ---- Files, volumes and handles ----
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
// OwnedHandle closes through this call, but a search handle must go to FindClose instead, which is
// why OwnedSearch has its own traits.
BOOL CloseHandle(HANDLE object);
UINT GetDriveTypeA(const char* rootPathName);
// Returns WAIT_OBJECT_0 when the object is signalled and WAIT_FAILED on error; INFINITE waits
// without a time limit.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Returns an NTSTATUS rather than a BOOL. A reply with STATUS_BUFFER_OVERFLOW is valid as far as
// it goes, and a caller that wants the rest asks again from where the reply ends.
NTSTATUS NtFsControlFile(HANDLE fileHandle, HANDLE event, void* apcRoutine, void* apcContext,
                         IO_STATUS_BLOCK* ioStatusBlock, DWORD fsControlCode, void* inputBuffer,
                         DWORD inputBufferLength, void* outputBuffer, DWORD outputBufferLength);

// ---- Directory search and paths ----
HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findFileData);
// Search handles from FindFirstFileA are closed with FindClose, never with CloseHandle.
BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData);
BOOL FindClose(HANDLE findFile);
DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer);
// ExpandFullPath performs the same expansion without the bufferLength limit.
DWORD GetFullPathNameA(const char* fileName, DWORD bufferLength, char* buffer, char** filePart);

}  // namespace plat
