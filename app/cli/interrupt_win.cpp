// Ctrl-C on Windows: the console's control handler, which runs on a thread of
// its own.
#include "app/cli/interrupt.hpp"

#include <windows.h>

#include <atomic>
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
    static InterruptBoard boards[kInterruptSlots];
    static char text[kInterruptSlots * 80 + 1024];
    InterruptState state;
    const std::size_t count = interrupt_boards(boards, state);
    // The console echoes no "^C" of its own; a bar may be drawn.
    const InterruptReply reply = interrupt_reply({boards, count}, state, partial_line(), text, sizeof text);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    if (!reply.stop) {
        interrupt_warning_given();
        return TRUE;
    }
    std::_Exit(reply.status);
}

}  // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_control, TRUE); }

}  // namespace orv::cli
