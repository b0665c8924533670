/*
 * Carries the outcome of a run to standard output and standard error and settles the exit status.
 * Each board writes through an Output from output_for and ends in board_result, deny or busy; ends
 * without a board go through fail or result_only, which keep a JSON output of their own. These
 * paths share `ended_`, which finish and interrupted consult in JSON mode before adding a result
 * object themselves. finish belongs after all other output, because it also flushes standard
 * output and turns a failed write into a failing status.
 */
#include "app/cli/results.hpp"

#include "app/cli/interrupt.hpp"
#include "update/board_operations.hpp"
#include "update/result_line.hpp"

#include <cstdio>
#include <string_view>
#include <cstring>
#include <utility>

namespace orv::cli {

// `started_` is computed from `settings_`, so it must stay declared after it. settings.now has to
// be callable even when `started` is given, since the argument of value_or is evaluated
// regardless. The command is held by reference and must outlive this object.
Results::Results(const Command& command, std::FILE* out, std::FILE* err, ResultsSettings settings)
    : command_(command), out_(out), err_(err), settings_(std::move(settings)),
      started_(settings_.started.value_or(settings_.now()))
{
}

bool Results::several_boards() const
{
    return command_.operation != Operation::List && command_.scope != Scope::One;
}

// The result of one board among several carries a location and does not end the run, so only the
// output without a location and the refusals' own output set the flag.
void Results::ended_by(const Output& output)
{
    if (&output == top_ || &output == json_.get()) ended_ = true;
}

std::unique_ptr<Output> Results::output_for(const std::string& location, int attempt, int tries)
{
    OutputSettings settings;
    // --json wins over --quiet, and both win over the terminal check.
    settings.mode = command_.json               ? OutputMode::Json
                    : command_.quiet            ? OutputMode::Quiet
                    : settings_.out_is_terminal ? OutputMode::Terminal
                                                : OutputMode::Plain;
    settings.width = settings_.terminal_width;
    settings.colour = settings_.colour && settings.mode == OutputMode::Terminal;
    settings.err_colour = settings_.err_colour && settings.mode != OutputMode::Json;
    settings.now = settings_.now;
    settings.location = location;
    settings.attempt = attempt;
    settings.tries = tries;
    std::unique_ptr<Output> output = make_output(settings, out_, err_);
    // The caller owns the output; only its address is kept, for the comparison in ended_by.
    if (location.empty()) top_ = output.get();
    return output;
}

std::string Results::success_line() const
{
    switch (command_.operation) {
    case Operation::Read: return kReadSuccessLine;
    case Operation::Verify: return kVerifySuccessLine;
    default: return update_result_line(0);
    }
}

// The operation's own line comes before any standard text, even when the write failed. Without
// one, a success whose file could not be written reads as that failure, while an operation that
// failed keeps its own text.
std::string Results::result_text(int status, bool write_failed, const std::string& line) const
{
    if (status == static_cast<int>(ExitStatus::PermissionDenied)
        || status == static_cast<int>(ExitStatus::Busy)) {
        // Used without a null check, so both statuses must stay in the table find_exit_status
        // searches.
        return find_exit_status(status)->description;
    }
    if (status == 0 && write_failed) status = static_cast<int>(ExitStatus::CannotWrite);
    return !line.empty() ? line
           : status == static_cast<int>(ExitStatus::CannotWrite)
               ? "Failed: the read-back file could not be written"
           : status == 0 ? success_line()
                         : update_result_line(status);
}

int Results::board_result(int status, Output& output, bool write_failed, const std::string& line)
{
    // Told as they happened, by deny and busy.
    if (status == static_cast<int>(ExitStatus::PermissionDenied)
        || status == static_cast<int>(ExitStatus::Busy))
        return status;
    // Done here as well as in result_text because the summary's code and the returned status need
    // the change too.
    if (status == 0 && write_failed) status = static_cast<int>(ExitStatus::CannotWrite);
    const ResultSummary summary = summary_of(status, result_text(status, write_failed, line));
    output.result(summary);
    // Marked only after the write: if that throws, finish still finds the run without a result and
    // writes one.
    ended_by(output);
    return status;
}

int Results::deny(const DeniedNode& denied, Output& output)
{
    const std::string help = permission_help(denied);
    err_.write(help);
    err_.flush();
    if (command_.json) {
        // JSON carries just the first line of the help as its text; the whole of it has gone to
        // stderr.
        output.result(
            summary_of(static_cast<int>(ExitStatus::PermissionDenied), help.substr(0, help.find('\n'))));
        ended_by(output);
    }
    return static_cast<int>(ExitStatus::PermissionDenied);
}

// Reads, for example, "orv-update: the board at 1-2 (serial A7) is busy: ...". An empty `node`
// means another run of this program has the board; otherwise the node is named as in use by some
// other program.
int Results::busy(const BusyBoard& busy, const std::string& serial_number, Output& output)
{
    std::string board = busy.location.empty() ? std::string("the board") : "the board at " + busy.location;
    if (!serial_number.empty()) board += " (serial " + serial_number + ")";
    std::string line = "orv-update: " + board + " is busy: ";
    if (busy.node.empty()) {
        line += "another orv-update" + (busy.holder.empty() ? std::string() : " (" + busy.holder + ")")
                + " is using it";
    } else {
        line += busy.node + " is in use by another program";
    }
    err_.write(line + "\n");
    err_.flush();
    const int status = static_cast<int>(ExitStatus::Busy);
    // Outside JSON mode the line on stderr is all the user gets, so nothing is told twice.
    if (command_.json) {
        output.result(summary_of(status, line));
        ended_by(output);
    }
    return status;
}

int Results::fail(int status, const std::string& message)
{
    std::string text = message;
    if (text.empty() || text.back() != '\n') text += '\n';
    err_.write(text);
    err_.flush();
    return result_only(status, message.substr(0, message.find('\n')));
}

// The output is created at the first call and without a lock, so this and fail must not be called
// from several threads at once.
int Results::result_only(int status, const std::string& line)
{
    if (!command_.json) return status;
    if (!json_) {
        OutputSettings json;
        json.mode = OutputMode::Json;
        json_ = make_output(json, out_, err_);
    }
    json_->result(summary_of(status, line));
    ended_ = true;
    return status;
}

// Unlike fail, this uses the message whole and adds a newline in any case, so it should be a
// single line without one. The output half is filled in only in JSON mode.
CutShortEnding Results::ending_of(int status, const std::string& message)
{
    CutShortEnding ending;
    ending.status = status;
    ending.err = err_.file();
    ending.err_text = message + "\n";
    if (command_.json) {
        ending.out = out_.file();
        ending.out_text = json_result_line(summary_of(status, message));
    }
    return ending;
}

void Results::say(const std::string& key, const char* what) noexcept
{
    // Joining the strings may throw, and an exception leaving a noexcept function would end the
    // program.
    try {
        err_.write("orv-update: [" + key + "] " + what + "\n");
    } catch (...) {
        // Not even the line fits in memory.
    }
}

int Results::finish(int status) noexcept
{
    if (command_.json && !ended_) {
        // The summary line needs memory, so an out-of-memory end goes straight to the bare object.
        // If building it fails here, `ended_` is still false and the bare object follows as well.
        if (several_boards() && status != static_cast<int>(ExitStatus::OutOfMemory)) {
            try {
                result_only(status, tally_line(tally_.tally(), true));
            } catch (...) {
                // Out of memory after all: the bare object below.
            }
        }
        // The exchange lets only one of finish and interrupted write the bare object when both get
        // here; after a successful result_only the flag is already set.
        if (!ended_.exchange(true)) {
            const ExitStatusInfo* info = find_exit_status(status);
            char text[128];
            std::snprintf(text, sizeof text, "orv-update: %s", info ? info->description : "unknown status");
            bare_result(status, text, std::chrono::milliseconds::max());
        }
    }
    try {
        return reported(status);
    } catch (...) {
        // A run that could not be checked must not pass for a success, but an earlier failure
        // keeps its status.
        return status != 0 ? status : static_cast<int>(ExitStatus::OutOfMemory);
    }
}

int Results::reported(int status)
{
    // Buffered text may fail only when flushed, so the check has to come after this.
    out_.flush();
    if (!out_.failed()) return status;
    err_.write("orv-update: could not write to standard output: " + out_.error() + "\n");
    err_.flush();
    // The run's own failure tells more than the lost output, so OutputFailed replaces only a
    // success.
    return status != 0 ? status : static_cast<int>(ExitStatus::OutputFailed);
}

void Results::interrupted(int status, std::string_view line) noexcept
{
    // Long enough for a reader that is reading; an end that waits for one
    // that is not would be no end.
    constexpr std::chrono::milliseconds kLimit(1000);
    // Claimed before the summary is written, so that a finish running meanwhile does not add a
    // second object. Outside JSON mode the flag is left alone.
    const bool result = command_.json && !ended_.exchange(true);
    if (several_boards()) {
        try {
            // The summary counts as the last output only when no result object is to follow it.
            tally_.summarise(command_.json, out_, kLimit, !result);
        } catch (...) {
            // Out of memory: the result object still tells the end.
        }
    }
    if (result) bare_result(status, line, kLimit, true);
    // Other threads may write until the process has ended; none of it may
    // follow the last words.
    out_.write_within({}, kLimit, true);
}

// Works in fixed buffers on the stack, since there may be no memory left to allocate or another
// thread may be stopped halfway.
void Results::bare_result(int status, std::string_view text, std::chrono::milliseconds limit,
                          bool last) noexcept
{
    // The text as a JSON string's content, cut to fit.
    char escaped[1024];
    std::size_t used = 0;
    for (const char c : text) {
        char piece[8];
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and be
        // escaped as control characters instead of passing through.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            std::snprintf(piece, sizeof piece, "\\%c", c);
        } else if (byte < 0x20) {
            std::snprintf(piece, sizeof piece, "\\u%04x", byte);
        } else {
            piece[0] = c;
            piece[1] = '\0';
        }
        const std::size_t length = std::strlen(piece);
        // Stops before a piece that does not fit, so an escape is never cut in half and one byte
        // is left for the terminator.
        if (used + length >= sizeof escaped) break;
        std::memcpy(escaped + used, piece, length);
        used += length;
    }
    escaped[used] = '\0';
    const ExitStatusInfo* info = find_exit_status(status);
    // The field takes 76 characters with its 64 digits, which fits with the terminator. Without a
    // digest it stays empty and adds nothing to the line.
    char hash[80] = "";
    if (has_sha256_) std::snprintf(hash, sizeof hash, ",\"sha256\":\"%s\"", sha256_);
    char line[sizeof escaped + 256];
    const int size =
        std::snprintf(line, sizeof line,
                      "{\"schema\":%d,\"event\":\"result\",\"code\":%d,\"name\":\"%s\",\"text\":\"%s\","
                      "\"elapsed_seconds\":%.6g%s}\n",
                      kJsonSchema, status, info ? info->name : "Unknown", escaped, elapsed_seconds(), hash);
    // A line cut short by snprintf would be broken JSON, so it is not written at all.
    if (size > 0 && static_cast<std::size_t>(size) < sizeof line) {
        out_.write_within(std::string_view(line, static_cast<std::size_t>(size)), limit, last);
    }
}

ResultSummary Results::summary_of(int status, std::string line) const
{
    ResultSummary summary;
    summary.code = status;
    summary.line = std::move(line);
    summary.elapsed_seconds = elapsed_seconds();
    if (has_sha256_) summary.sha256 = sha256_;
    return summary;
}

void Results::set_firmware_sha256(const std::string& hex)
{
    // A text that is not 64 characters long is ignored, and so is a second digest: the buffer must
    // not change once readers may look at it.
    if (hex.size() != sizeof sha256_ - 1 || has_sha256_) return;
    std::memcpy(sha256_, hex.data(), hex.size());
    // Set after the copy, so a thread that sees the flag also sees all the digits. The terminator
    // is there from the zeroed array.
    has_sha256_ = true;
}

double Results::elapsed_seconds() const
{
    return std::chrono::duration<double>(settings_.now() - started_).count();
}

}  // namespace orv::cli
