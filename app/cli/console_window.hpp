// A console window of orv-update's own: the one Explorer opens when
// orv-update.exe is double-clicked (or a file is dropped on it), and closes
// as soon as the program ends. There the program says what it will do, asks
// before any board is touched, and waits for Enter before the window goes.
#pragma once

#include "app/cli/board_choice.hpp"
#include "app/cli/command.hpp"
#include "app/cli/output.hpp"
#include "device/device_access.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace orv::cli {

struct ConsoleFacts {
    // The processes attached to this process's console, this one included;
    // 0 without a console, and wherever the platform has no such count.
    unsigned processes = 0;
    bool in_is_console = false;   // standard input reads that console
    bool out_is_console = false;  // standard output writes to it
};

// This process's console; all zero on platforms without consoles of their own.
ConsoleFacts console_facts();

struct ConsoleHold {
    bool ask_first = false;    // show the plan and wait for Enter before any board
    bool wait_at_end = false;  // "Press Enter to close this window." before ending
};

// Only a console that this process has to itself (no shell shares it) holds
// the program, and only when a person can both read it and answer on it.
// --json is for a machine reading a stream; --yes for a shortcut or a
// scheduled task that must run unattended: neither asks nor waits.
ConsoleHold console_hold(const ConsoleFacts& facts, bool json, bool yes);

// What the command will do to the chosen boards, for the question: the
// operation, the firmware or file, and each board's listing lines.
std::string plan_text(const Command& command, const std::vector<AttachedBoard>& attached,
                      const std::vector<BoardTarget>& chosen);

inline constexpr char kStartQuestion[] = "Press Enter to start, or close this window to cancel.\n";
inline constexpr char kCloseQuestion[] = "Press Enter to close this window.\n";

// Writes the plan and the question, and waits for a line: true when one came,
// false at the end of input.
bool ask_to_start(std::FILE* in, Stream& out, const std::string& plan);

// Writes kCloseQuestion and waits for a line or the end of input.
void wait_to_close(std::FILE* in, std::FILE* out);

}  // namespace orv::cli
