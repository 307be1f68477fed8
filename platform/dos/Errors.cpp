// SPDX-License-Identifier: GPL-2.0-or-later
// Win32 error codes on Linux: the last error, the mapping from errno, and the texts of the codes
// the program can meet.
#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"

namespace plat {

namespace {
// Each thread keeps its own last error, starting at ERROR_SUCCESS, so a code set on one thread is
// never seen by GetLastError on another.
thread_local DWORD lastError = ERROR_SUCCESS;

// Gives the system text for each code the layer can report, and nullptr for any other code;
// FormatMessageA turns that nullptr into a failure rather than an empty message.
const char* MessageText(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DRIVE: return "The system cannot find the drive specified.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_SHARING_VIOLATION:
        return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
        return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_FILE_SYSTEM_LIMITATION:
        return "The requested operation could not be completed due to a file system limitation.";
    case ERROR_UNRECOGNIZED_VOLUME: return "The volume does not contain a recognized file system.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_FILE_CORRUPT: return "The file or directory is corrupted and unreadable.";
    case ERROR_DISK_CORRUPT: return "The disk structure is corrupted and unreadable.";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name of the file cannot be resolved by the system.";
    case ERROR_RESOURCE_TYPE_NOT_FOUND: return "The specified resource type cannot be found in the image file.";
    default: return nullptr;
    }
}
}  // namespace

// Reads the calling thread's value only; nothing here clears it, so it holds the last code set
// until SetLastError or a failing call replaces it.
DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

// Only FORMAT_MESSAGE_FROM_SYSTEM texts are produced: the source, language and arguments are
// ignored, and the text goes into the caller's buffer with the length returned as the count of
// characters before the terminating NUL.
DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/, char* buffer,
                     DWORD size, void* /*arguments*/) {
    // Without the system flag there is no text, and the call fails just as it does for an unknown
    // code.
    const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? MessageText(messageId) : nullptr;
    if (text == nullptr) {
        lastError = 317;  // ERROR_MR_MID_NOT_FOUND: no text for this code
        return 0;
    }
    // System texts end with CR LF, as on Windows.
    std::string full = std::string(text) + "\r\n";
    // The buffer must hold the CR LF and the NUL too: "Access is denied.\r\n" is 19 characters, so
    // size 19 fails with ERROR_INSUFFICIENT_BUFFER and size 20 succeeds.
    if (buffer == nullptr || size <= full.size()) {
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    // Copies the terminating NUL as well, which is why the check above needs size greater than the
    // text's length.
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    // The returned count leaves out the NUL, so it is 19 in the example above.
    return static_cast<DWORD>(full.size());
}

}  // namespace plat

namespace dos {

// Maps a Linux errno to the Win32 code a caller would expect. Zero maps to success, several errno
// values share one code, and any value not listed becomes ERROR_INVALID_FUNCTION.
plat::DWORD ErrorFromErrno(int err) {
    using namespace plat;
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Permission errors and opening a directory where a file is wanted all report
    // ERROR_ACCESS_DENIED.
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY: return ERROR_BUSY;
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EIO: return ERROR_IO_DEVICE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // A missing device or an absent device address both read as a drive that is not ready.
    case ENODEV:
    case ENXIO: return ERROR_NOT_READY;
    case ELOOP: return ERROR_INVALID_NAME;
    // An errno with no listed match falls through to this generic code, so callers cannot tell
    // such errors apart.
    default: return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace dos
