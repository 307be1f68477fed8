// Ending a run on SIGINT, SIGTERM, SIGHUP or SIGQUIT. The handler only notes the signal; the run
// ends at the layer's next operation (a search step, an open, a read, a control request), where
// no volume is half changed. Output is flushed, every volume is released, and the signal is then
// raised again with its default action, so that whoever started the program sees it ended by
// that signal (a shell: 128 + its number).
#pragma once

namespace dos {

// Catches the four signals. Only the first call does anything.
void InstallInterruptHandlers();
// Installs the handlers on first use, and ends the run when one of the signals has come.
void PollInterrupt();
// Waits until fd can be read without blocking (data, its end, or an error), ending the run if
// one of the signals comes first. False, with errno set, when the wait itself fails.
bool WaitReadable(int fd);

}  // namespace dos
