#include "app/cli/console_window.hpp"

#include <windows.h>

namespace orv::cli {
namespace {

// A console handle, not a file, pipe or NUL (which _isatty takes for one).
bool is_console(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

ConsoleFacts console_facts()
{
    ConsoleFacts facts;
    // Too small a buffer still returns the count; one process is all we ask about.
    DWORD ids[2] = {};
    facts.processes = GetConsoleProcessList(ids, 2);
    facts.in_is_console = is_console(STD_INPUT_HANDLE);
    facts.out_is_console = is_console(STD_OUTPUT_HANDLE);
    return facts;
}

}  // namespace orv::cli
