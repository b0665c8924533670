// Ctrl-C during an update. Before the board is erased, and once it has been
// reset, stopping is harmless: the program ends at once with status 130. While
// the board is erased and programmed, the first Ctrl-C only says what stopping
// would leave behind and the update goes on; a second one stops it.
#pragma once

#include <functional>

namespace orv::cli {

// Installs the handler for the whole process (SIGINT, SIGTERM and SIGHUP; the
// console's Ctrl-C and Ctrl-Break on Windows). Also makes a closed pipe an ordinary write error
// instead of a signal that ends the program.
void install_interrupt_handler();

// From the erase until the reset a stop would leave the board without an
// application, in its bootloader. Counted, for several boards at once; the
// first Ctrl-C while any is at risk only warns.
void board_at_risk_begins();
void board_at_risk_ends();

// What is written before the process ends on an interrupt, on the thread that
// handles it: the summary of several boards, the result object of --json. The
// run that owns the streams sets it and clears it (with an empty one) before
// they go; a clear waits for an epilogue that is running. It must not wait
// without bound, for the interrupt is to end the process.
void set_interrupt_epilogue(std::function<void()> epilogue);
// For the handlers: runs the epilogue if one is set. Never throws.
void run_interrupt_epilogue() noexcept;
// For the handlers: whether this interrupt ends the process, or only warns
// (kInterruptWarningText) because a board is at risk. Once it ends the
// process, a board that would be put at risk waits for the end instead, so
// that no erase begins while the last words are written.
bool interrupt_ends_the_run();

// The texts the handler writes to stderr.
inline constexpr char kInterruptedText[] = "orv-update: interrupted\n";
inline constexpr char kInterruptWarningText[] =
    "orv-update: stopping now leaves the board in bootloader mode without its firmware; running "
    "orv-update again finishes the job. The update goes on; press Ctrl-C again to stop anyway.\n";

}  // namespace orv::cli
