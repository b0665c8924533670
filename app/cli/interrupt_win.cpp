// Ctrl-C on Windows: the console's control handler, which runs on a thread of
// its own.
#include "app/cli/interrupt.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orv::cli {
namespace {

std::mutex handling;  // one event at a time: they share the table's copies and the text

BOOL WINAPI on_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    const std::lock_guard lock(handling);
    static char text[kInterruptSlots * 80 + 1024];
    // The console echoes no "^C" of its own; a bar may be drawn.
    const InterruptReply reply = decide_interrupt(partial_line(), text, sizeof text);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    if (!reply.stop) return TRUE;
    run_interrupt_epilogue(reply.status, interrupt_result_text(text));
    std::_Exit(reply.status);
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_control, TRUE); }

}  // namespace orv::cli
