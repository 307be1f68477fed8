// SPDX-License-Identifier: GPL-2.0-or-later
// Ending a run on SIGINT, SIGTERM, SIGHUP or SIGQUIT. The handler only notes the signal; the run
// ends at the layer's next operation (a search step, an open, a read, a control request), where
// no volume is half changed; a volume's long operation stops early (Volume::SetStopCheck) and the
// layer ends the run when it returns. Output is flushed, every volume is released, and the signal is then
// raised again with its default action, so that whoever started the program sees it ended by
// that signal (a shell: 128 + its number).
#pragma once

#include <signal.h>

namespace dos {

// Catches the four signals. Only the first call does anything.
void InstallInterruptHandlers();

// The signal noted (0: none), and whether the handlers are in place.
extern volatile sig_atomic_t interruptNoted;
extern bool interruptHandlersInstalled;
// What PollInterrupt does when there is something to do.
void PollInterruptSlowly();
// Installs the handlers on first use, and ends the run when one of the signals has come. Called
// several times per file: the usual case is two loads.
inline void PollInterrupt() {
    if (!interruptHandlersInstalled || interruptNoted != 0) PollInterruptSlowly();
}
// Waits until fd can be read without blocking (data, its end, or an error). False, with errno
// set, when the wait itself fails, and with EINTR when one of the signals came first: the caller
// returns, and the layer ends the run at its next poll.
bool WaitReadable(int fd);

}  // namespace dos
