// SPDX-License-Identifier: GPL-2.0-or-later
// Handles on Linux: the handle table, file and volume-device opens, reading a file, and the
// file-system control requests routed to the volume behind a handle.
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "platform/dos/DriveList.h"
#include "platform/dos/HandleTable.h"
#include "platform/dos/Interrupt.h"

namespace dos {

namespace {

// Slot i holds the handle kFirstHandle + 4 * i; freed slots are given out again, as Windows
// gives out handle values again.
constexpr std::uintptr_t kFirstHandle = 0x100;

struct Table {
    std::vector<std::shared_ptr<HandleObject>> slots;
    std::vector<std::size_t> free;
    std::size_t open = 0;
};

Table handleTable;

Table& Handles() { return handleTable; }

// The slot of a handle value, or -1 for a value that names none.
std::ptrdiff_t SlotOf(plat::HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kFirstHandle || (value - kFirstHandle) % 4 != 0) return -1;
    const std::size_t slot = (value - kFirstHandle) / 4;
    return slot < Handles().slots.size() ? static_cast<std::ptrdiff_t>(slot) : -1;
}

struct FileObject : HandleObject {
    static constexpr HandleKind kKind = HandleKind::File;
    FileObject() : HandleObject(kKind) {}
    std::shared_ptr<Volume> volume;
    std::unique_ptr<VolFile> file;
    std::uint64_t position = 0;
};

struct DeviceObject : HandleObject {
    static constexpr HandleKind kKind = HandleKind::Device;
    explicit DeviceObject(std::shared_ptr<Volume> of) : HandleObject(kKind), volume(std::move(of)) {}
    std::shared_ptr<Volume> volume;
};

// The volume device of each drive, opened once and shared by every handle to it (the engine
// opens it for every file).
std::array<std::shared_ptr<DeviceObject>, 26>& Devices() {
    static std::array<std::shared_ptr<DeviceObject>, 26> devices;
    return devices;
}

// "\\.\X:" names the volume device of drive X.
bool IsVolumeDevicePath(std::string_view name) {
    return name.size() == 6 && IsSeparator(name[0]) && IsSeparator(name[1]) && name[2] == '.' &&
           IsSeparator(name[3]) && std::isalpha(static_cast<unsigned char>(name[4])) && name[5] == ':';
}

plat::HANDLE Fail(plat::DWORD error) {
    plat::SetLastError(error);
    return plat::INVALID_HANDLE_VALUE;
}

// File objects closed, emptied, for the next opens: a walk opens and closes a file at a time.
std::vector<std::shared_ptr<FileObject>> spareFiles;
constexpr std::size_t kSpareFiles = 4;

plat::HANDLE AddFileHandle(std::shared_ptr<Volume> volume, std::unique_ptr<VolFile> file) {
    std::shared_ptr<FileObject> object;
    if (spareFiles.empty()) {
        object = std::make_shared<FileObject>();
    } else {
        object = std::move(spareFiles.back());
        spareFiles.pop_back();
    }
    object->volume = std::move(volume);
    object->file = std::move(file);
    plat::SetLastError(plat::ERROR_SUCCESS);
    return AddHandle(std::move(object));
}

}  // namespace

plat::HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    Table& table = Handles();
    std::size_t slot;
    if (!table.free.empty()) {
        slot = table.free.back();
        table.free.pop_back();
        table.slots[slot] = std::move(object);
    } else {
        slot = table.slots.size();
        table.slots.push_back(std::move(object));
    }
    ++table.open;
    return reinterpret_cast<plat::HANDLE>(kFirstHandle + 4 * slot);
}

HandleObject* LookupHandle(plat::HANDLE handle) {
    const std::ptrdiff_t slot = SlotOf(handle);
    return slot < 0 ? nullptr : Handles().slots[static_cast<std::size_t>(slot)].get();
}

bool RemoveHandle(plat::HANDLE handle) {
    const std::ptrdiff_t slot = SlotOf(handle);
    Table& table = Handles();
    if (slot < 0 || !table.slots[static_cast<std::size_t>(slot)]) return false;
    // Taken out of its slot first: closing what it holds may open or close other handles.
    auto object = std::move(table.slots[static_cast<std::size_t>(slot)]);
    table.free.push_back(static_cast<std::size_t>(slot));
    --table.open;
    if (object->Kind() == HandleKind::File && object.use_count() == 1 && spareFiles.size() < kSpareFiles) {
        auto file = std::static_pointer_cast<FileObject>(std::move(object));
        file->file.reset();
        file->volume.reset();
        file->position = 0;
        spareFiles.push_back(std::move(file));
    }
    return true;
}

std::size_t OpenHandleCount() { return Handles().open; }

void CloseAllHandles() {
    Table closing = std::move(Handles());
    Handles() = Table{};
}

void ForgetDeviceOpens() { Devices() = {}; }

}  // namespace dos

namespace plat {

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void* /*securityAttributes*/,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    dos::PollInterrupt();
    if (fileName == nullptr || *fileName == '\0') return dos::Fail(ERROR_PATH_NOT_FOUND);
    // Ombrix only ever reads existing files; the layer creates and writes nothing.
    if (creationDisposition != OPEN_EXISTING) return dos::Fail(ERROR_INVALID_PARAMETER);
    if ((desiredAccess & GENERIC_WRITE) != 0) return dos::Fail(ERROR_ACCESS_DENIED);

    std::string_view name = fileName;
    if (dos::IsVolumeDevicePath(name)) {
        DWORD error = 0;
        const auto& volume = dos::VolumeForDrive(name[4], error);
        if (!volume) {
            dos::TellDriveState(name[4], false);
            return dos::Fail(ERROR_FILE_NOT_FOUND);
        }
        // Asked every time: a volume may refuse its device from some point on.
        if (DWORD refused = volume->OpenDevice(); refused != 0) {
            dos::PollInterrupt();  // a signal that stopped the volume's check ends the run here
            dos::TellDriveState(name[4], false);
            return dos::Fail(refused);
        }
        dos::TellDriveState(name[4], false, true);
        auto& device = dos::Devices()[static_cast<std::size_t>((name[4] | 0x20) - 'a')];  // the letter, A to Z
        if (!device || device->volume != volume) device = std::make_shared<dos::DeviceObject>(volume);
        SetLastError(ERROR_SUCCESS);
        return dos::AddHandle(device);
    }

    DWORD error = 0;
    std::shared_ptr<dos::Volume> volume;
    if (auto file = dos::OpenThroughSearch(fileName, desiredAccess, shareMode, volume, error); file || error != 0) {
        return file ? dos::AddFileHandle(std::move(volume), std::move(file)) : dos::Fail(error);
    }
    std::string full;
    dos::DosPath path;
    if (!dos::ExpandFullPath(std::string(name), full) || !dos::ParseFullPath(full, path)) {
        return dos::Fail(full.size() >= 2 && dos::IsSeparator(full[0]) ? ERROR_BAD_NETPATH : ERROR_INVALID_NAME);
    }
    if (path.kind == dos::DosPath::Kind::Unc) return dos::Fail(ERROR_BAD_NETPATH);
    if (path.trailingSeparator || path.components.empty()) return dos::Fail(ERROR_ACCESS_DENIED);
    volume = dos::VolumeForDrive(path.drive, error);
    if (!volume) {
        dos::TellDriveState(path.drive, false);
        return dos::Fail(error);
    }
    auto file = volume->OpenFile(path.components, desiredAccess, shareMode, error);
    dos::TellDriveState(path.drive, false, true);
    if (!file) return dos::Fail(error != 0 ? error : ERROR_FILE_NOT_FOUND);
    return dos::AddFileHandle(std::move(volume), std::move(file));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* /*overlapped*/) {
    dos::PollInterrupt();
    if (bytesRead != nullptr) *bytesRead = 0;
    auto* object = dos::LookupHandleAs<dos::FileObject>(file);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD done = 0;
    if (DWORD error = object->file->Read(object->position, buffer, bytesToRead, done); error != 0) {
        dos::PollInterrupt();  // a signal that stopped the read ends the run here
        SetLastError(error);
        return FALSE;
    }
    object->position += done;
    if (bytesRead != nullptr) *bytesRead = done;
    return TRUE;
}

BOOL CloseHandle(HANDLE object) {
    if (!dos::RemoveHandle(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD /*milliseconds*/) {
    // Requests complete before they return here, so every waitable handle is signalled.
    if (dos::LookupHandle(handle) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WAIT_OBJECT_0;
}

NTSTATUS NtFsControlFile(HANDLE fileHandle, HANDLE /*event*/, void* /*apcRoutine*/, void* /*apcContext*/,
                         IO_STATUS_BLOCK* ioStatusBlock, DWORD fsControlCode, void* inputBuffer,
                         DWORD inputBufferLength, void* outputBuffer, DWORD outputBufferLength) {
    // Between two requests no move is half done: a signal ends the run here.
    dos::PollInterrupt();
    dos::Volume* volume = nullptr;
    dos::VolFile* file = nullptr;
    if (auto* f = dos::LookupHandleAs<dos::FileObject>(fileHandle)) {
        volume = f->volume.get();
        file = f->file.get();
    } else if (auto* d = dos::LookupHandleAs<dos::DeviceObject>(fileHandle)) {
        volume = d->volume.get();
    } else {
        return STATUS_INVALID_HANDLE;
    }
    dos::VolFile* moveTarget = nullptr;
    if (fsControlCode == FSCTL_MOVE_FILE) {
        MOVE_FILE_DATA move;
        if (!dos::ReadMoveFileData(inputBuffer, inputBufferLength, move)) return STATUS_INVALID_PARAMETER;
        auto* target = dos::LookupHandleAs<dos::FileObject>(move.FileHandle);
        if (target == nullptr) return STATUS_INVALID_HANDLE;
        if (target->volume.get() != volume) return STATUS_INVALID_PARAMETER;
        moveTarget = target->file.get();
    }
    NTSTATUS final = STATUS_SUCCESS;
    NTSTATUS status = volume->FsControl(file, fsControlCode, inputBuffer, inputBufferLength, outputBuffer,
                                        outputBufferLength, moveTarget, final);
    if (fsControlCode == FSCTL_MOVE_FILE &&
        (status == STATUS_MEDIA_WRITE_PROTECTED || status == STATUS_INVALID_DEVICE_REQUEST)) {
        if (char letter = dos::DriveOfVolume(volume); letter != 0) dos::TellDriveState(letter, true);
    }
    if (ioStatusBlock != nullptr) {
        ioStatusBlock->Status = final;
        ioStatusBlock->Information = 0;
    }
    return status;
}

}  // namespace plat
