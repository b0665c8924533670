// Ctrl-C during an operation on boards. The handler knows what each running
// board's run has done to it: before the board is erased, and once it has been
// reset, stopping is harmless and the program ends at once. While a board is
// erased and programmed, the first Ctrl-C only says what stopping would leave
// behind and the work goes on; a second one stops it. On stopping, the text
// names the boards left in bootloader mode and how to recover them; when every
// board of the run is written, verified and reset, the stop is the success it
// is (status 0), else status 130.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace orv::cli {

// Installs the handler for the whole process (SIGINT, SIGTERM and SIGHUP; the
// console's Ctrl-C and Ctrl-Break on Windows). Also makes a closed pipe an ordinary write error
// instead of a signal that ends the program.
void install_interrupt_handler();

// What a board's run has done to it so far.
enum class BoardPhase : int {
    Untouched,     // nothing, or it is back on its way to its application
    InBootloader,  // in its bootloader, nothing erased: its firmware is intact
    AtRisk,        // erased and not yet reset: it has no application
    Updated,       // written, verified and reset
};

// A running board in the handler's table, from its run's start to its end.
// `name` is the board's key as its lines show it. A run beyond the table's
// room is not told of; its stop says nothing of it.
class InterruptSlot {
public:
    explicit InterruptSlot(std::string_view name);
    ~InterruptSlot();
    InterruptSlot(const InterruptSlot&) = delete;
    InterruptSlot& operator=(const InterruptSlot&) = delete;

    void set(BoardPhase phase);
    // The run's status: a failed board makes a later stop no success.
    void end(int status);

private:
    int index_;
};

// A progress bar or another unfinished line is on the terminal: a text of the
// handler starts on a line of its own.
void set_partial_line(bool open);

// What the handler decides on: the boards of its table, whether any board of
// the run has failed, and whether an earlier Ctrl-C gave the warning while
// boards have been at risk ever since.
struct InterruptBoard {
    BoardPhase phase;
    std::string_view name;
};
struct InterruptState {
    bool any_failed = false;
    bool warned = false;
};
struct InterruptReply {
    bool stop;   // else the work goes on
    int status;  // when stopping
};

// The text of one Ctrl-C into `out` (cut to `size` - 1 bytes, NUL-terminated),
// allocating nothing: for the signal handler. `new_line`: the text starts on
// a line of its own.
InterruptReply interrupt_reply(std::span<const InterruptBoard> boards, const InterruptState& state,
                               bool new_line, char* out, std::size_t size);

// The handler's own view of the table: fills `boards` (its room at most, in
// the order of their names) and `state`, returns how many boards. The names are copies that live until the
// next call; one caller at a time.
std::size_t interrupt_boards(std::span<InterruptBoard> boards, InterruptState& state);
// A reply that did not stop was written.
void interrupt_warning_given();
// Whether a progress bar or partial line is on the terminal.
bool partial_line();
// The table's room.
inline constexpr std::size_t kInterruptSlots = 64;

// The handlers' decision on one interrupt: the reply for the table as it is
// now, into `out` as interrupt_reply writes it. When it stops, a board that
// would go at risk after this look waits for the end instead (in
// InterruptSlot::set), so that no erase begins while the last words are
// written; when it only warns, the warning is remembered.
InterruptReply decide_interrupt(bool new_line, char* out, std::size_t size);

// What is written before the process ends on an interrupt, on the thread that
// handles it: the summary of several boards, the result object of --json,
// given the stop's status and its first line. The run that owns the streams
// sets it and clears it (with an empty one) before they go; a clear waits for
// an epilogue that is running. It must not wait without bound, for the
// interrupt is to end the process.
using InterruptEpilogue = std::function<void(int status, std::string_view line)>;
void set_interrupt_epilogue(InterruptEpilogue epilogue);
// A reply's first line, as a diagnostic's: the JSON result's text.
std::string_view interrupt_result_text(std::string_view reply);
// For the handlers: runs the epilogue if one is set. Never throws.
void run_interrupt_epilogue(int status, std::string_view line) noexcept;

}  // namespace orv::cli
