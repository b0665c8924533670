// What the command line needs to know about its terminal.
#pragma once

#include <cstdio>

namespace orv::cli {

// True when the stream is an interactive terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// The terminal's width in columns; 80 when it cannot be told.
int terminal_width(std::FILE* stream);

// Colour on a terminal only, never with NO_COLOR set (to anything but
// the empty string) or with
// TERM=dumb. On Windows also only where the console takes ANSI sequences,
// which this turns on.
bool colour_wanted(std::FILE* stream);

}  // namespace orv::cli
