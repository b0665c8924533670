// Ctrl-C on POSIX systems: SIGINT, and SIGTERM and SIGHUP (a service manager, a
// closed SSH session) treated alike. The signals are blocked in every thread
// and taken by one thread of their own with sigwait, so that the last words
// before the end (the epilogue) are ordinary code: they may take the output's
// lock, which keeps them from landing inside another thread's line.
#include "app/cli/exit_status.hpp"
#include "app/cli/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace orv::cli {
namespace {

void say(const char* text, std::size_t size) { (void)!::write(STDERR_FILENO, text, size); }

// Whether this interrupt ends the process; says so, or warns.
bool ends_the_run()
{
    if (!interrupt_ends_the_run()) {
        say(kInterruptWarningText, sizeof kInterruptWarningText - 1);
        return false;
    }
    say(kInterruptedText, sizeof kInterruptedText - 1);
    return true;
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
extern "C" void on_interrupt(int)
{
    if (ends_the_run()) ::_exit(static_cast<int>(ExitStatus::Interrupted));
}

void take_signals(sigset_t set)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        if (!ends_the_run()) continue;
        run_interrupt_epilogue();
        ::_exit(static_cast<int>(ExitStatus::Interrupted));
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
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace orv::cli
