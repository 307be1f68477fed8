// SPDX-License-Identifier: GPL-2.0-or-later
// The process on Linux: console output with CR LF line ends, exit, the program's own
// name and version, and code pages (UTF-8 is both the ANSI and the console code page here).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "platform/dos/Interrupt.h"

#ifndef OMBRIX_FILE_VERSION_MS
#error "the build stamps the program's version"
#endif

namespace {

std::string outputBuffer;
std::string* capture = nullptr;
dos::ExitHandler exitHandler;
int lineBuffered = -1;  // unknown until the first write

// The error of the first write to standard output that failed (0: none has).
int outputError = 0;

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A report that did not reach its file (a full disk) is said on standard error at the
            // end; a broken standard error has nowhere to be said.
            if (fd == STDOUT_FILENO && outputError == 0) outputError = errno;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

constexpr plat::DWORD kVersionSignature = 0xFEEF04BD;

}  // namespace

namespace dos {

bool ReleaseAllVolumesTelling() {
    // Moves reach the disk in groups: a run whose last group could not be written has not done
    // what it reported, whatever its files' reports said.
    const std::string failed = ReleaseAllVolumes();
    for (char letter : failed) {
        plat::DWORD error = 0;
        const std::shared_ptr<Volume>& volume = VolumeForDrive(letter, error);
        const std::string why = volume ? volume->WhyNotWritten() : std::string();
        plat::WriteError(std::string("ombrix: the last moves on drive ") + letter + ": could not be written" +
                         (why.empty() ? "; their files stay where they were" : ": " + why));
    }
    return failed.empty();
}

void SetExitHandler(ExitHandler handler) { exitHandler = std::move(handler); }

void CaptureOutput(std::string* sink) {
    plat::FlushOutput();
    capture = sink;
}

}  // namespace dos

namespace plat {

void WriteLine(const std::string& text) {
    if (capture != nullptr) {
        capture->append(text).append("\r\n");
        return;
    }
    const std::size_t at = outputBuffer.size();
    outputBuffer.resize(at + text.size() + 2);
    std::memcpy(outputBuffer.data() + at, text.data(), text.size());
    std::memcpy(outputBuffer.data() + at + text.size(), "\r\n", 2);
    if (lineBuffered < 0) lineBuffered = ::isatty(STDOUT_FILENO) ? 1 : 0;
    if (lineBuffered == 1 || outputBuffer.size() >= 65536) FlushOutput();
}

void FlushOutput() {
    if (outputBuffer.empty()) return;
    WriteAll(STDOUT_FILENO, outputBuffer.data(), outputBuffer.size());
    outputBuffer.clear();
}

void WriteError(const std::string& text) {
    std::string line = text + "\n";
    WriteAll(STDERR_FILENO, line.data(), line.size());
}

void ExitProcess(UINT exitCode) {
    // A signal that came after the last operation still ends the process as that signal does.
    dos::PollInterrupt();
    FlushOutput();
    if (!dos::ReleaseAllVolumesTelling() && exitCode == 0) exitCode = 1;
    // One that came while the last moves were committed: they are on disk, and the run still ends
    // as that signal ends it.
    dos::PollInterrupt();
    if (outputError != 0) {
        WriteError(std::string("ombrix: the report could not be written to standard output: ") + std::strerror(outputError));
        if (exitCode == 0) exitCode = 1;
    }
    if (exitHandler) exitHandler(exitCode);
    std::_Exit(static_cast<int>(exitCode));
}

DWORD GetModuleFileNameA(HANDLE /*module*/, char* fileName, DWORD size) {
    char host[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", host, sizeof host - 1);
    if (n < 0) {
        SetLastError(dos::ErrorFromErrno(errno));
        return 0;
    }
    host[n] = '\0';
    std::string name = dos::DosPathOfHostPath(host);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() >= size) {
        // Truncated as Windows truncates: terminated, length is the buffer size.
        std::memcpy(fileName, name.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, name.c_str(), name.size() + 1);
    return static_cast<DWORD>(name.size());
}

// The Linux program carries its version as build-stamped numbers; the version block is just the
// fixed file information, for the program's own file.
DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle) {
    if (handle != nullptr) *handle = 0;
    char self[4096];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || fileName == nullptr || std::strcmp(fileName, self) != 0) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return sizeof(VS_FIXEDFILEINFO);
}

BOOL GetFileVersionInfoA(const char* fileName, DWORD /*handle*/, DWORD len, void* data) {
    if (GetFileVersionInfoSizeA(fileName, nullptr) == 0 || len < sizeof(VS_FIXEDFILEINFO)) return FALSE;
    VS_FIXEDFILEINFO info{};
    info.dwSignature = kVersionSignature;
    info.dwStrucVersion = 0x10000;
    info.dwFileVersionMS = OMBRIX_FILE_VERSION_MS;
    info.dwFileVersionLS = OMBRIX_FILE_VERSION_LS;
    info.dwProductVersionMS = OMBRIX_FILE_VERSION_MS;
    info.dwProductVersionLS = OMBRIX_FILE_VERSION_LS;
    info.dwFileOS = 0x40004;  // VOS_NT_WINDOWS32
    info.dwFileType = 1;      // VFT_APP
    std::memcpy(data, &info, sizeof info);
    return TRUE;
}

BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* len) {
    if (block == nullptr || subBlock == nullptr || std::strcmp(subBlock, "\\") != 0) return FALSE;
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, block, sizeof info);
    if (info.dwSignature != kVersionSignature) return FALSE;
    *buffer = const_cast<void*>(block);
    *len = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

// UTF-8 is the ANSI code page and the console's: conversion keeps every byte.
BOOL CharToOemA(const char* src, char* dst) {
    if (src == nullptr || dst == nullptr) return FALSE;
    if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
    return TRUE;
}

// UTF-8 has no double-byte lead bytes: no byte of a multibyte sequence is below 0x80.
BOOL IsDBCSLeadByte(BYTE) { return FALSE; }

}  // namespace plat
