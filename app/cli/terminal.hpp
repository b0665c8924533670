// What the command line needs to know about its terminal.
#pragma once

#include <cstdio>

namespace orv::cli {

// True when the stream is an interactive terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// The terminal's width in columns; 80 when it cannot be told.
int terminal_width(std::FILE* stream);

// What may be written to one stream beyond plain lines.
struct StreamStyle {
    // A carriage return and ANSI erase and cursor sequences: on a terminal
    // other than TERM=dumb; on Windows only where the console takes ANSI
    // sequences, which this turns on.
    bool cursor_control = false;
    // ANSI colour: where cursor control is, unless NO_COLOR is set to
    // anything but the empty string.
    bool colour = false;
};

// Decided for each stream on its own: stdout may be a terminal while stderr
// goes to a file, or the other way round.
StreamStyle stream_style(std::FILE* stream);

}  // namespace orv::cli
