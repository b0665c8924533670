/*
 * Asks the platform whether a C stream is a terminal, how wide it is and which control sequences
 * it may be sent. stream_style() starts with everything off and returns that at the first check
 * that fails, so colour is never on without cursor control.
 */
#include "app/cli/terminal.hpp"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orv::cli {

bool is_terminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

int terminal_width(std::FILE* stream)
{
    constexpr int fallback = 80;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!GetConsoleScreenBufferInfo(handle, &info)) return fallback;
    // Both edges are inclusive, hence the added 1: Left 0 and Right 119 make 120 columns.
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return fallback;
    const int width = size.ws_col;
#endif
    // The query can succeed and still report 0 columns, which would be useless for layout.
    return width > 0 ? width : fallback;
}

StreamStyle stream_style(std::FILE* stream)
{
    StreamStyle style;
    if (!is_terminal(stream)) return style;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return style;
#ifdef _WIN32
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return style;
    if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) return style;
#endif
    style.cursor_control = true;
    const char* no_colour = std::getenv("NO_COLOR");
    style.colour = no_colour == nullptr || no_colour[0] == '\0';
    return style;
}

}  // namespace orv::cli
