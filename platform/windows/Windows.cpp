// SPDX-License-Identifier: GPL-2.0-or-later
// The seam on Windows: each operation forwards to kernel32, user32, version.dll or ntdll.
// Platform.h comes first: windows.h defines many of its names as macros.
#include "platform/Platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>

namespace {

// Implements the plat:: seam on Windows by forwarding each call to the system function of the same
// name. It converts only where the seam's types differ from the system's: find data is copied
// member by member, out-parameters pass through locals of the system's types, and NtFsControlFile
// is looked up in ntdll on first use. Standard output is gathered in this one buffer, which
// WriteLine, FlushOutput and ExitProcess share, and is written in pieces of at most 65536 bytes.
// Standard error is written at once, without buffering.
std::string outputBuffer;

void WriteAll(DWORD which, const std::string& text) {
    HANDLE out = ::GetStdHandle(which);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        // WriteFile takes a DWORD count, so text goes out in pieces of at most 65536 bytes: 100000
        // bytes go as 65536, then 34464.
        DWORD chunk = static_cast<DWORD>(left < 65536 ? left : 65536);
        // Stops on failure or on a write of zero bytes, so a handle that takes nothing cannot loop
        // forever; the rest of the text is not written, and no error is reported.
        if (!::WriteFile(out, data, chunk, &written, nullptr) || written == 0) return;
        // After a partial write, only the bytes written are skipped, and the rest is offered
        // again.
        data += written;
        left -= written;
    }
}

// The seam's record is a distinct type from the system's, so each member is copied by name. The
// static_asserts keep the name arrays the same size, so each memcpy copies exactly one whole
// array.
void CopyFindData(const WIN32_FIND_DATAA& from, plat::WIN32_FIND_DATAA& to) {
    to.dwFileAttributes = from.dwFileAttributes;
    to.ftCreationTime = {from.ftCreationTime.dwLowDateTime, from.ftCreationTime.dwHighDateTime};
    to.ftLastAccessTime = {from.ftLastAccessTime.dwLowDateTime, from.ftLastAccessTime.dwHighDateTime};
    to.ftLastWriteTime = {from.ftLastWriteTime.dwLowDateTime, from.ftLastWriteTime.dwHighDateTime};
    to.nFileSizeHigh = from.nFileSizeHigh;
    to.nFileSizeLow = from.nFileSizeLow;
    to.dwReserved0 = from.dwReserved0;
    to.dwReserved1 = from.dwReserved1;
    static_assert(sizeof to.cFileName == sizeof from.cFileName);
    static_assert(sizeof to.cAlternateFileName == sizeof from.cAlternateFileName);
    std::memcpy(to.cFileName, from.cFileName, sizeof to.cFileName);
    std::memcpy(to.cAlternateFileName, from.cAlternateFileName, sizeof to.cAlternateFileName);
}

using NtFsControlFileFn = LONG(WINAPI*)(HANDLE, HANDLE, PVOID, PVOID, PVOID, ULONG, PVOID, ULONG, PVOID, ULONG);

NtFsControlFileFn NtFsControl() {
    // Looked up once, on the first call, and kept in a function-local static; if the export is
    // missing, the null pointer is kept as well.
    static NtFsControlFileFn fn = reinterpret_cast<NtFsControlFileFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtFsControlFile")));
    return fn;
}

}  // namespace

namespace plat {

// Lines go out through WriteFile: the C runtime's text mode would turn CR LF into CR CR LF.
void WriteLine(const std::string& text) {
    // Each line gets CR LF. The buffer is written only once it reaches 65536 bytes, or on
    // FlushOutput or ExitProcess, so output can lag well behind the calls.
    outputBuffer.append(text).append("\r\n");
    if (outputBuffer.size() >= 65536) FlushOutput();
}

void FlushOutput() {
    if (outputBuffer.empty()) return;
    WriteAll(STD_OUTPUT_HANDLE, outputBuffer);
    outputBuffer.clear();
}

// Errors skip the buffer, so a message here can appear before standard output lines that were
// written earlier but not yet flushed.
void WriteError(const std::string& text) { WriteAll(STD_ERROR_HANDLE, text + "\r\n"); }

void ExitProcess(UINT exitCode) {
    // Flushes first so that lines still held in outputBuffer are written before the system ends
    // the process.
    FlushOutput();
    ::ExitProcess(exitCode);
}

DWORD GetModuleFileNameA(HANDLE module, char* fileName, DWORD size) {
    return ::GetModuleFileNameA(static_cast<HMODULE>(module), fileName, size);
}

DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle) {
    ::DWORD h = 0;
    ::DWORD size = ::GetFileVersionInfoSizeA(fileName, &h);
    // handle is optional: the system value lands in a local of the system's DWORD type and is
    // copied out only when a pointer is given.
    if (handle != nullptr) *handle = h;
    return size;
}

BOOL GetFileVersionInfoA(const char* fileName, DWORD handle, DWORD len, void* data) {
    return ::GetFileVersionInfoA(fileName, handle, len, data);
}

BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* len) {
    ::UINT length = 0;
    ::BOOL ok = ::VerQueryValueA(block, subBlock, buffer, &length);
    *len = length;
    return ok;
}

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD code) { ::SetLastError(code); }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     void* arguments) {
    // arguments is passed on as the va_list pointer the system expects; with
    // FORMAT_MESSAGE_IGNORE_INSERTS the system does not use it.
    return ::FormatMessageA(flags, source, messageId, languageId, buffer, size, static_cast<va_list*>(arguments));
}

BOOL CharToOemA(const char* src, char* dst) { return ::CharToOemA(src, dst); }

BOOL IsDBCSLeadByte(BYTE testChar) { return ::IsDBCSLeadByte(testChar); }

HANDLE CreateMutexA(void* securityAttributes, BOOL initialOwner, const char* name) {
    return ::CreateMutexA(static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), initialOwner, name);
}

BOOL ReleaseMutex(HANDLE mutex) { return ::ReleaseMutex(mutex); }

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    return ::CreateFileA(fileName, desiredAccess, shareMode, static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes),
                         creationDisposition, flagsAndAttributes, templateFile);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    ::DWORD done = 0;
    ::BOOL ok = ::ReadFile(file, buffer, bytesToRead, &done, static_cast<LPOVERLAPPED>(overlapped));
    // bytesRead may be null; the count is gathered in a system-typed local and copied out only
    // when asked for.
    if (bytesRead != nullptr) *bytesRead = done;
    return ok;
}

BOOL CloseHandle(HANDLE object) { return ::CloseHandle(object); }

UINT GetDriveTypeA(const char* rootPathName) { return ::GetDriveTypeA(rootPathName); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return ::WaitForSingleObject(handle, milliseconds); }

NTSTATUS NtFsControlFile(HANDLE fileHandle, HANDLE event, void* apcRoutine, void* apcContext,
                         IO_STATUS_BLOCK* ioStatusBlock, DWORD fsControlCode, void* inputBuffer,
                         DWORD inputBufferLength, void* outputBuffer, DWORD outputBufferLength) {
    NtFsControlFileFn fn = NtFsControl();
    // When ntdll has no NtFsControlFile, callers get a failing status rather than a call through a
    // null pointer.
    if (fn == nullptr) return static_cast<NTSTATUS>(0xC0000002);  // STATUS_NOT_IMPLEMENTED
    return fn(fileHandle, event, apcRoutine, apcContext, ioStatusBlock, fsControlCode, inputBuffer,
              inputBufferLength, outputBuffer, outputBufferLength);
}

HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findFileData) {
    ::WIN32_FIND_DATAA data;
    HANDLE search = ::FindFirstFileA(fileName, &data);
    // The caller's record is filled only on success; on INVALID_HANDLE_VALUE it is left as it was,
    // and the cause is in GetLastError.
    if (search != INVALID_HANDLE_VALUE) CopyFindData(data, *findFileData);
    return search;
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
    ::WIN32_FIND_DATAA data;
    ::BOOL ok = ::FindNextFileA(findFile, &data);
    // At the end of a listing the call fails, and the caller's record keeps the previous entry.
    if (ok) CopyFindData(data, *findFileData);
    return ok;
}

BOOL FindClose(HANDLE findFile) { return ::FindClose(findFile); }

DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer) { return ::GetCurrentDirectoryA(bufferLength, buffer); }

DWORD GetFullPathNameA(const char* fileName, DWORD bufferLength, char* buffer, char** filePart) {
    return ::GetFullPathNameA(fileName, bufferLength, buffer, filePart);
}

}  // namespace plat
