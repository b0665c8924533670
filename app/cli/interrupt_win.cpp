// Ctrl-C on Windows: the console's control handler, which runs on a thread of
// its own.
#include "app/cli/exit_status.hpp"
#include "app/cli/interrupt.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace orv::cli {
namespace {

void say(const char* text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

BOOL WINAPI on_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (!interrupt_ends_the_run()) {
        say(kInterruptWarningText);
        return TRUE;
    }
    say(kInterruptedText);
    run_interrupt_epilogue();
    std::_Exit(static_cast<int>(ExitStatus::Interrupted));
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_control, TRUE); }

}  // namespace orv::cli
