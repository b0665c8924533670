// Ctrl-C on POSIX systems: SIGINT, and SIGTERM and SIGHUP (a service manager, a
// closed SSH session) treated alike, handled with async-signal-safe calls only.
#include "app/cli/interrupt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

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

extern "C" void on_interrupt(int signal)
{
    InterruptBoard boards[kInterruptSlots];
    InterruptState state;
    const std::size_t count = interrupt_boards(boards, state);
    static char text[kInterruptSlots * 80 + 1024];
    const InterruptReply reply =
        interrupt_reply({boards, count}, state, needs_new_line(signal), text, sizeof text);
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
    if (!reply.stop) {
        interrupt_warning_given();
        return;
    }
    ::_exit(reply.status);
}

}  // namespace

void install_interrupt_handler()
{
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
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace orv::cli
