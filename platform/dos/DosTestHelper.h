// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS layer's hooks for tests, kept out of its own interface (Dos.h): volumes mounted in the
// process, the exit and the console captured, the lock's namespace scoped, the handle table
// inspected. The program never includes this header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/dos/Volume.h"

namespace dos {

// Puts a volume at a drive letter for this process, in place of the drive table's entry.
void MountVolume(char letter, std::shared_ptr<Volume> volume);

// What ExitProcess does after output is flushed and volumes released, in place of ending.
using ExitHandler = std::function<void(plat::UINT)>;
void SetExitHandler(ExitHandler handler);

// Captures console output in a string instead of writing it; nullptr restores stdout.
void CaptureOutput(std::string* sink);

// Scopes named objects (the lock) for this process, so parallel test processes do not see each
// other's locks. Empty: the system-wide namespace.
void SetObjectNamespace(const std::string& prefix);

// Closes every handle still open (the lock handle a run leaves to the process end).
void CloseAllHandles();

// Number of handles open in the handle table: every path must release its handles.
std::size_t OpenHandleCount();

}  // namespace dos
