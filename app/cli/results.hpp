// Where every result of a command goes: the output of each board, its result
// line, the diagnostics of refusals before or beside an operation, and the
// check that standard output took it all.
#pragma once

#include "app/cli/command.hpp"
#include "app/cli/exit_status.hpp"
#include "app/cli/firmware_file.hpp"
#include "app/cli/output.hpp"
#include "update/board_session.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::cli {

struct ResultsSettings {
    bool out_is_terminal = false;
    std::function<int()> terminal_width;  // now, in columns
    bool colour = false;
    // Monotonic time: the elapsed time and the progress bar's rate.
    std::function<std::chrono::steady_clock::duration()> now;
    bool err_colour = false;
    // The program's start on that clock, where elapsed times count from;
    // none: the construction.
    std::optional<std::chrono::steady_clock::duration> started;
};

// Thread-safe where several boards run at once: output_for, board_result,
// deny, busy and say.
class Results {
public:
    Results(const Command& command, std::FILE* out, std::FILE* err, ResultsSettings settings);

    Stream& out() { return out_; }
    Stream& err() { return err_; }

    // The output of one board's events; `location` prefixes every line (and
    // goes into every JSON object) when several boards run at once.
    // With --retry, `attempt` of at most `tries` (see OutputSettings).
    std::unique_ptr<Output> output_for(const std::string& location, int attempt = 0, int tries = 0);

    // The result line of one board's operation; returns the status.
    // `write_failed`: --read could not write its file. `line`, when not
    // empty: the operation's own words for how it ended.
    int board_result(int status, Output& output, bool write_failed = false, const std::string& line = {});
    // The text of the result line board_result writes for these (for a board
    // refused by deny or busy: the status's description).
    std::string result_text(int status, bool write_failed = false, const std::string& line = {}) const;
    // The board's node is forbidden to this user: which, and how to mend it.
    int deny(const DeniedNode& denied, Output& output);
    // Another run or program has the board: which board, and what holds it.
    int busy(const BusyBoard& busy, const std::string& serial_number, Output& output);
    // A refusal before or beside the operations: the diagnostic on stderr,
    // and in JSON mode a result object too, so that a machine reader sees
    // the end.
    int fail(int status, const std::string& message);
    // In JSON mode the result object of an end that has no board's output
    // (bad usage, a listing), with `line` as its text; nothing otherwise.
    // Returns the status.
    int result_only(int status, const std::string& line);
    // What fail(status, message) would write, for an end that cannot call
    // it; the elapsed time is that of now.
    CutShortEnding ending_of(int status, const std::string& message);
    // One line on stderr about one board; never throws.
    void say(const std::string& key, const char* what) noexcept;
    // The end of the run: in JSON mode the result object, unless one has
    // ended stdout already (several boards: after the summary, with the
    // summary's line as its text). A run that ended but could not be
    // reported is a failure too. Out of memory it writes what it can.
    int finish(int status) noexcept;
    // The last words of a run ended by an interrupt with `status`: the
    // summary of several boards, and in JSON mode the result object with
    // `line` as its text. Never waits long on a stalled reader; never throws.
    void interrupted(int status, std::string_view line) noexcept;

    // The firmware's SHA-256 (64 lower-case hex digits), carried by every
    // result object from now on. Before any board runs.
    void set_firmware_sha256(const std::string& hex);

    // The tally of several boards, kept here for an interrupt's summary.
    LiveTally& tally() { return tally_; }

private:
    double elapsed_seconds() const;
    std::string success_line() const;
    bool several_boards() const;
    void ended_by(const Output& output);
    // A result object written without allocating, for the end out of memory
    // or an interrupt.
    void bare_result(int status, std::string_view text, std::chrono::milliseconds limit,
                     bool last = false) noexcept;
    int reported(int status);
    ResultSummary summary_of(int status, std::string line) const;

    const Command& command_;
    Stream out_;
    Stream err_;
    ResultsSettings settings_;
    std::chrono::steady_clock::duration started_;
    std::unique_ptr<Output> json_;             // for refusals before any board's output
    std::atomic<const Output*> top_{nullptr};  // the output of the run's one board
    std::atomic<bool> ended_{false};           // a result object without location is out
    LiveTally tally_;
    // Read by an interrupt's last words as well: set once, then published.
    char sha256_[65] = {};
    std::atomic<bool> has_sha256_{false};
};

}  // namespace orv::cli
