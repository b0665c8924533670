// Ctrl-C on POSIX systems: SIGINT, and SIGTERM and SIGHUP (a service manager, a
// closed SSH session) treated alike, handled with async-signal-safe calls only.
#include "app/cli/exit_status.hpp"
#include "app/cli/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace orv::cli {
namespace {

std::atomic<int> at_risk{0};
std::atomic<int> warnings{0};

void say(const char* text, std::size_t size) { (void)!::write(STDERR_FILENO, text, size); }

extern "C" void on_interrupt(int)
{
    if (at_risk.load() > 0 && warnings.fetch_add(1) == 0) {
        say(kInterruptWarningText, sizeof kInterruptWarningText - 1);
        return;
    }
    say(kInterruptedText, sizeof kInterruptedText - 1);
    ::_exit(static_cast<int>(ExitStatus::Interrupted));
}

}  // namespace

void install_interrupt_handler()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

void board_at_risk_begins() { at_risk.fetch_add(1); }

void board_at_risk_ends()
{
    if (at_risk.fetch_sub(1) == 1) warnings.store(0);
}

}  // namespace orv::cli
