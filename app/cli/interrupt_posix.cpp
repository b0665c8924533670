// Ctrl-C on POSIX systems: SIGINT, and SIGTERM and SIGHUP (a service manager, a
// closed SSH session) treated alike. The signals are blocked in every thread
// and taken by one thread of their own with sigwait, so that the last words
// before the end (the epilogue) are ordinary code: they may take the output's
// lock, which keeps them from landing inside another thread's line.
#include "app/cli/interrupt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace orv::cli {
namespace {

// The terminal echoed "^C" where the cursor was, or a bar is drawn there: the
// text goes below. Not into a file, where a line of its own is already there.
bool needs_new_line(int signal)
{
    termios terminal{};
    if (::tcgetattr(STDERR_FILENO, &terminal) != 0) return false;
    const bool echoed =
        signal == SIGINT && (terminal.c_lflag & ECHO) != 0 && (terminal.c_lflag & ECHOCTL) != 0;
    return echoed || partial_line();
}

char text[kInterruptSlots * 80 + 1024];

// Says what this interrupt does; whether it ends the process, with which status.
InterruptReply reply_to(int signal)
{
    const InterruptReply reply = decide_interrupt(needs_new_line(signal), text, sizeof text);
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
    return reply;
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

// Where no thread can be started: the handler, with no last words.
extern "C" void on_interrupt(int signal)
{
    const InterruptReply reply = reply_to(signal);
    if (reply.stop) ::_exit(reply.status);
}

void take_signals(sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        const InterruptReply reply = reply_to(signal);
        if (!reply.stop) continue;
        run_interrupt_epilogue(reply.status, interrupt_result_text(text));
        ::_exit(reply.status);
    }
}

}  // namespace

void install_interrupt_handler()
{
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stop_signals();
    // Threads started later inherit the mask, so only the signal thread sees them.
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) {
        try {
            std::thread(take_signals, set).detach();
            return;
        } catch (const std::system_error&) {
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        }
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // One handler at a time: they share the table's copies and the text.
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace orv::cli
