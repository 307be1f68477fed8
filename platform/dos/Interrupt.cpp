// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dos/Interrupt.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/dos/Dos.h"

namespace dos {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void Note(int signal) { interruptNoted = signal; }

sigset_t SignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    return set;
}

[[noreturn]] void EndRun(int signal) {
    static bool ending = false;
    if (!ending) {
        ending = true;
        plat::FlushOutput();
        ReleaseAllVolumesTelling();
    }
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // only should the default action not end the process
}

// Restores the signal mask on every way out of a wait.
class MaskRestorer {
public:
    explicit MaskRestorer(const sigset_t& previous) : previous_(previous) {}
    ~MaskRestorer() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    MaskRestorer(const MaskRestorer&) = delete;
    MaskRestorer& operator=(const MaskRestorer&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

volatile sig_atomic_t interruptNoted = 0;
bool interruptHandlersInstalled = false;

void InstallInterruptHandlers() {
    if (interruptHandlersInstalled) return;
    interruptHandlersInstalled = true;
    struct sigaction action{};
    action.sa_handler = Note;
    // System calls that a signal interrupts resume: only the wait below must notice a signal at
    // once, and ppoll always does.
    action.sa_flags = SA_RESTART;
    action.sa_mask = SignalSet();
    for (int signal : kSignals) {
        // A signal the process was started with ignored stays ignored: nohup, and a background
        // job of a shell without job control, rely on it.
        struct sigaction inherited{};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

void PollInterruptSlowly() {
    InstallInterruptHandlers();
    if (interruptNoted != 0) EndRun(interruptNoted);
}

bool WaitReadable(int fd) {
    InstallInterruptHandlers();
    // The signals are held back except inside the wait itself, so one that comes between the
    // look at the flag and the wait still ends the wait.
    const sigset_t signals = SignalSet();
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &signals, &previous);
    MaskRestorer restorer(previous);
    for (;;) {
        if (interruptNoted != 0) {
            errno = EINTR;
            return false;
        }
        pollfd wanted{fd, POLLIN, 0};
        int ready = ::ppoll(&wanted, 1, nullptr, &previous);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace dos
