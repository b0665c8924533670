// Ctrl-C on Windows: the console's control handler, which runs on a thread of
// its own.
#include "app/cli/exit_status.hpp"
#include "app/cli/interrupt.hpp"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orv::cli {
namespace {

std::atomic<int> at_risk{0};
std::atomic<int> warnings{0};

void say(const char* text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

BOOL WINAPI on_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (at_risk.load() > 0 && warnings.fetch_add(1) == 0) {
        say(kInterruptWarningText);
        return TRUE;
    }
    say(kInterruptedText);
    run_interrupt_epilogue();
    std::_Exit(static_cast<int>(ExitStatus::Interrupted));
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_control, TRUE); }

void board_at_risk_begins() { at_risk.fetch_add(1); }

void board_at_risk_ends()
{
    if (at_risk.fetch_sub(1) == 1) warnings.store(0);
}

}  // namespace orv::cli
