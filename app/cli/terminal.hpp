// The one thing the command line needs to know about its terminal.
#pragma once

namespace orv::cli {

// True when standard output is an interactive terminal, where a progress line
// can be redrawn in place.
bool stdout_is_terminal();

}  // namespace orv::cli
