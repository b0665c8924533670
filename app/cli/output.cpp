/*
 * Turns the events of a board's run into what a person, a log file or a machine reader sees, and
 * adds up how the boards of a run ended. make_output() picks the Output for the mode; each event
 * then becomes prefixed lines, a bar redrawn in place or one JSON object, and goes to a Stream. A
 * Stream writes under its own lock, so text handed over in one call is not mixed with another
 * thread's, and it drops what follows its first error or a write marked as the last. LiveTally
 * collects the boards' ends under a second lock, and its summary is written once, by whoever asks
 * first. The remaining functions word addresses, names, attached boards and permission help.
 */
#include "app/cli/output.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/production_line.hpp"
#include "app/cli/progress_bar.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orv::cli {
namespace {

// Fields in the order they are written: "schema" and "event" first.
using json = nlohmann::ordered_json;

// Sequences that end in 'm', which is where bar_columns() stops skipping; one with another ending
// would throw its count off.
constexpr char kBold[] = "\x1b[1m";
constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kYellow[] = "\x1b[33m";
constexpr char kReset[] = "\x1b[0m";

// Six significant digits: a float's 0.02f would otherwise be written as
// 0.019999999552965164.
double short_number(double value)
{
    // 0.02f widened to double prints as "0.02", and reading that back gives the double nearest
    // 0.02, which the JSON writer shows as 0.02. Both calls use the same locale's decimal point,
    // so the round trip holds under any locale.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return std::strtod(text, nullptr);
}

// Cuts off rather than rounds: 0.999 gives 99, so 100 is not shown before the fraction reaches 1.
int percent_of(float fraction)
{
    // The workflow passes the flash procedure's fractions on unclamped.
    return static_cast<int>(std::clamp(fraction, 0.0f, 1.0f) * 100.0f);
}

std::string selection_line(const FirmwareSummary& summary)
{
    // An empty path is the mark of the bundled firmware, here as in the JSON "firmware" event.
    if (summary.path.empty())
        return std::string("Selected the bundled firmware (version ") + kBundledFirmwareVersion + ").";
    return "Selected firmware file: " + printable_name(summary.name);
}

// The hash, and who signed the file, below the selection.
std::vector<std::string> trust_lines(const FirmwareSummary& summary)
{
    std::vector<std::string> lines;
    if (!summary.sha256.empty()) lines.push_back("SHA-256: " + summary.sha256);
    if (summary.signature) {
        const SignatureSummary& s = *summary.signature;
        // The key's name, its file and the comment go through printable_name(), so that a line end
        // or an escape sequence in them can neither split the line nor steer the terminal.
        lines.push_back("Signed by key " + printable_name(s.key_id) + " (" + printable_name(s.key_file)
                        + "), trusted comment: " + printable_name(s.trusted_comment));
    }
    return lines;
}

std::string simulation_line(const SimulationSummary& s)
{
    // snprintf cuts what does not fit. The mode comes last, so an overlong one loses its own tail
    // and not the numbers; what follows is added to a string, and the closing bracket is never
    // lost.
    char text[200];
    std::snprintf(text, sizeof text, "[simulated board: %llu packets, %.2f s of board time in %.2f s; now %s",
                  static_cast<unsigned long long>(s.packets), s.board_seconds, s.wall_seconds,
                  s.mode.c_str());
    std::string line = text;
    // With no byte compared, `matches` says nothing and is not looked at.
    if (s.compared_bytes > 0) {
        line += s.matches ? ", program memory matches the firmware"
                          : ", program memory differs from the firmware";
    } else {
        line += ", no firmware byte in program memory to compare";
    }
    return line + "]";
}

std::string warning_line(const std::string& prefix, std::string_view text, bool colour)
{
    // The colour covers the head only and is reset before the text, which stays in the terminal's
    // normal colour.
    const std::string head = "orv-update: " + prefix + "warning:";
    return (colour ? kYellow + head + kReset : head) + " " + std::string(text) + "\n";
}

// Lines, as a log file or a pipe wants them: the progress whenever its
// percentage or its text changes.
class PlainOutput : public Output {
public:
    // A location "1-2" puts "[1-2] " before every line, which tells the boards apart when several
    // share the streams; an empty one adds nothing.
    PlainOutput(Stream& out, Stream& err, std::string location = {}, bool err_colour = false)
        : out_(out), err_(err), prefix_(location.empty() ? std::string() : "[" + location + "] "),
          err_colour_(err_colour)
    {
    }

    void firmware(const FirmwareSummary& summary) override
    {
        line(selection_line(summary));
        line(summary.start_line);
        for (const std::string& trust : trust_lines(summary))
            line(trust);
    }
    void log(std::string_view text) override { line(text); }
    void progress(const ProgressEvent& event) override
    {
        char text[200];
        // The status is passed with its length, so it needs no terminating null. Comparing the
        // finished text is what limits the lines: 0.421 and 0.429 with one status both give "[
        // 42%]", and the second is dropped.
        std::snprintf(text, sizeof text, "[%3d%%] %.*s", percent_of(event.fraction),
                      static_cast<int>(event.status.size()), event.status.data());
        if (last_ == text) return;
        last_ = text;
        line(last_);
    }
    void warning(std::string_view text) override
    {
        // Goes to the error stream, flushed at once, so that redirected output holds no warnings.
        err_.write(warning_line(prefix_, text, err_colour_));
        err_.flush();
    }
    void simulation(const SimulationSummary& summary) override { line(simulation_line(summary)); }
    void result(const ResultSummary& summary) override { line(summary.line); }

protected:
    void line(std::string_view text)
    {
        // Prefix, text and line end are joined first and written in one call: the stream's lock
        // covers one write, and in separate calls another board's line could land in between.
        out_.write(prefix_ + std::string(text) + "\n");
        out_.flush();
    }

    Stream& out_;
    Stream& err_;
    const std::string prefix_;
    const bool err_colour_;

private:
    std::string last_;
};

// The result line alone.
class QuietOutput final : public PlainOutput {
public:
    using PlainOutput::PlainOutput;

    // Warnings and the result still come from PlainOutput. A retry is silent too, since the
    // default retrying() goes through log().
    void firmware(const FirmwareSummary&) override {}
    void log(std::string_view) override {}
    void progress(const ProgressEvent&) override {}
    void simulation(const SimulationSummary&) override {}
};

// Log lines scroll above one progress bar, which is redrawn in place.
class TerminalOutput final : public PlainOutput {
public:
    TerminalOutput(const OutputSettings& settings, Stream& out, Stream& err)
        : PlainOutput(out, err, {}, settings.err_colour), settings_(settings)
    {
    }

    void log(std::string_view text) override
    {
        // The bar is taken away, the line written where it stood, and the bar drawn again below.
        // Before the first progress report both bar steps do nothing.
        clear_bar();
        line(text);
        draw_bar();
    }
    void progress(const ProgressEvent& event) override
    {
        tracker_.update(event.fraction, event.status, event.stage, settings_.now());
        shown_ = true;
        draw_bar();
    }
    void warning(std::string_view text) override
    {
        clear_bar();
        // Output and error are two streams that may end in the same terminal. Without this flush,
        // the sequence that erases the bar could arrive after the warning and wipe it out.
        out_.flush();
        err_.write(warning_line({}, text, err_colour_));
        err_.flush();
        draw_bar();
    }
    void simulation(const SimulationSummary& summary) override
    {
        leave_bar();
        line(simulation_line(summary));
    }
    void result(const ResultSummary& summary) override
    {
        // leave_bar(), not clear_bar(): the last state of the bar remains readable above the
        // result.
        leave_bar();
        if (!settings_.colour) {
            line(summary.line);
            return;
        }
        line(std::string(kBold) + (summary.code == 0 ? kGreen : kRed) + summary.line + kReset);
    }

private:
    // Asked at each use, so that a resized window counts from the next drawing on; 80 columns
    // where no width function is given.
    int width() const { return settings_.width ? settings_.width() : 80; }

    void draw_bar()
    {
        if (!shown_) return;
        // One width serves both the erasing and the drawing, even if the window changes in
        // between.
        const int columns = width();
        const std::string bar = render_progress_bar(tracker_.snapshot(), columns, settings_.colour);
        // erase_bar() reckons with the bar still on screen, so drawn_ and drawn_columns_ may
        // change only after this.
        out_.write(erase_bar(columns) + bar);
        out_.write("\x1b[K");  // what a longer bar left behind
        out_.flush();
        drawn_ = true;
        // Tells the interrupt code that the cursor stands in the middle of a line, so that its
        // message starts on a new one. clear_bar() and leave_bar() take it back.
        set_partial_line(true);
        drawn_columns_ = bar_columns(bar);
    }
    void clear_bar()
    {
        // shown_ stays set, which lets the next draw_bar() bring the bar back.
        if (!drawn_) return;
        out_.write(erase_bar(width()) + "\x1b[K");
        drawn_ = false;
        set_partial_line(false);
    }
    // To the start of the bar's first row. A terminal that has narrowed
    // below the bar drawn last may have wrapped it onto more rows (most
    // re-wrap their lines on a resize); all of them go.
    std::string erase_bar(int columns) const
    {
        // A bar narrower than the terminal, or none, needs no more than a return to the line's
        // start. The test of columns also keeps a zero from the division below.
        if (!drawn_ || columns <= 0 || drawn_columns_ < columns) return "\r";
        // A bar of 100 columns in a window narrowed to 40 takes three rows: 99 / 40 = 2 rows to go
        // up, then everything below is erased. The -1 keeps an 80-column bar in 80 columns at one
        // row.
        const int rows_above = (drawn_columns_ - 1) / columns;
        if (rows_above == 0) return "\r";
        return "\r\x1b[" + std::to_string(rows_above) + "A\x1b[J";
    }
    // The columns a bar takes: its SGR sequences take none.
    static int bar_columns(const std::string& bar)
    {
        int columns = 0;
        for (std::size_t i = 0; i < bar.size(); ++i) {
            if (bar[i] == '\x1b') {
                // Stops on the 'm', which the outer loop's ++i then passes: a green "ab" with its
                // reset counts 2.
                while (i < bar.size() && bar[i] != 'm')
                    ++i;
                continue;
            }
            ++columns;
        }
        return columns;
    }
    // The last bar stays on screen, and the next line goes below it.
    void leave_bar()
    {
        // Without a bar on screen, a line end here would leave an empty line.
        if (drawn_) out_.write("\n");
        drawn_ = false;
        set_partial_line(false);
        shown_ = false;
    }

    const OutputSettings settings_;
    ProgressTracker tracker_;
    // shown_: there is progress to draw, even while the bar is away for a log line. drawn_: the
    // bar is on the screen now. drawn_columns_ is the width of the last one drawn, and counts only
    // while drawn_ is set.
    bool shown_ = false;
    bool drawn_ = false;
    int drawn_columns_ = 0;
};

// Bytes that are not UTF-8 (a file name in another encoding) become U+FFFD.
void emit_json(const json& event, Stream& out)
{
    // The indent of -1 keeps the object on one line, and line ends inside strings are escaped, so
    // a reader can split at line ends. The library's default for invalid UTF-8 would be to throw.
    out.write(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    out.flush();
}

// Shared by the result, the retry and json_result_line(), so that all of them carry the same
// fields.
void add_result(json& event, const ResultSummary& s)
{
    event["code"] = s.code;
    const ExitStatusInfo* info = find_exit_status(s.code);
    event["name"] = info ? info->name : "Unknown";
    event["text"] = s.line;
    event["elapsed_seconds"] = short_number(s.elapsed_seconds);
    // Left out when unknown, unlike in the "firmware" event, where it is null.
    if (!s.sha256.empty()) event["sha256"] = s.sha256;
}

// Which progress reports a machine reader gets: one per packet would be a
// thousand lines for one update. A report is sent when its stage or status
// text is new, when its stage's bytes are all done, or when it lies at least
// 1 % or 100 ms past the last one sent; otherwise it is dropped.
class ProgressThrottle {
public:
    using Now = std::function<std::chrono::steady_clock::duration()>;

    // An empty clock is allowed: the 100 ms rule then falls away, and the others remain.
    explicit ProgressThrottle(Now now) : now_(std::move(now)) {}

    bool wanted(float fraction, std::string_view status, const StageReport& stage)
    {
        const auto at = now_ ? now_() : std::chrono::steady_clock::duration{};
        // Distances are measured from the last report sent, not the last one seen, so small steps
        // add up: after one sent at 0.500, quick reports at 0.503, 0.506 and 0.509 are dropped and
        // 0.512 goes out. The test of stage_.done lets a finished stage through once, not at every
        // repeat.
        const bool send = !sent_ || stage.stage != stage_.stage || status != status_
                          || (stage.total > 0 && stage.done == stage.total && stage_.done != stage.done)
                          || std::abs(fraction - fraction_) >= 0.01f
                          || (now_ && at - at_ >= std::chrono::milliseconds(100));
        if (!send) return false;
        sent_ = true;
        fraction_ = fraction;
        status_ = status;
        stage_ = stage;
        at_ = at;
        return true;
    }

private:
    Now now_;
    bool sent_ = false;
    float fraction_ = 0.0f;
    // A copy of its own: the view passed to wanted() need not outlive the call.
    std::string status_;
    StageReport stage_;
    std::chrono::steady_clock::duration at_{};
};

// One object per line; every object names the format's version and its event.
class JsonOutput final : public Output {
public:
    // An `attempt` of 0 means that the board is not being retried, and leaves "try" out of the
    // objects.
    JsonOutput(Stream& out, std::string location, ProgressThrottle::Now now, int attempt = 0)
        : out_(out), location_(std::move(location)), throttle_(std::move(now)), attempt_(attempt)
    {
    }

    void firmware(const FirmwareSummary& s) override
    {
        json event = base("firmware");
        // Names go in as they are, without printable_name(): JSON escapes control characters
        // itself.
        event["name"] = s.name;
        event["path"] = s.path.empty() ? json(nullptr) : json(s.path);
        event["bundled"] = s.path.empty();
        event["size"] = s.size;
        event["sha256"] = s.sha256.empty() ? json(nullptr) : json(s.sha256);
        if (s.signature) {
            event["signature"] = {{"key_id", s.signature->key_id},
                                  {"key_file", s.signature->key_file},
                                  {"trusted_comment", s.signature->trusted_comment}};
        } else {
            event["signature"] = nullptr;
        }
        event["data_bytes"] = s.data_bytes;
        event["segments"] = s.segments;
        event["first_address"] = s.first_address;
        event["last_address"] = s.last_address;
        // last_address is the last byte itself, while address_span() takes the address after it.
        event["address_range"] = address_span(s.first_address, s.last_address + 1);
        emit(event);
    }
    void log(std::string_view text) override
    {
        json event = base("log");
        event["text"] = text;
        emit(event);
    }
    void progress(const ProgressEvent& p) override
    {
        // Only progress is thinned out; every other event is written.
        if (!throttle_.wanted(p.fraction, p.status, p.stage)) return;
        json event = base("progress");
        event["fraction"] = short_number(std::clamp(p.fraction, 0.0f, 1.0f));
        event["status"] = p.status;
        event["stage"] = stage_name(p.stage.stage);
        event["done"] = p.stage.done;
        event["total"] = p.stage.total;
        emit(event);
    }
    void warning(std::string_view text) override
    {
        json event = base("warning");
        event["text"] = text;
        emit(event);
    }
    void simulation(const SimulationSummary& s) override
    {
        json event = base("simulation");
        event["packets"] = s.packets;
        event["board_seconds"] = short_number(s.board_seconds);
        event["wall_seconds"] = short_number(s.wall_seconds);
        event["mode"] = s.mode;
        event["compared_bytes"] = s.compared_bytes;
        event["program_memory"] = s.compared_bytes == 0 ? "not compared" : s.matches ? "matches" : "differs";
        emit(event);
    }
    void result(const ResultSummary& s) override
    {
        json event = base("result");
        add_result(event, s);
        emit(event);
    }
    // The number of the try is not taken from the arguments: base() already writes attempt_ as
    // "try".
    void retrying(const ResultSummary& s, int, int tries) override
    {
        json event = base("retry");
        add_result(event, s);
        event["tries"] = tries;
        emit(event);
    }

private:
    json base(const char* name) const
    {
        // The order here is the order in the line, since the JSON type keeps fields as they were
        // added; an event's own fields follow.
        json event = {{"schema", kJsonSchema}, {"event", name}};
        if (!location_.empty()) event["location"] = location_;
        if (attempt_ > 0) event["try"] = attempt_;
        return event;
    }

    void emit(const json& event) { emit_json(event, out_); }

    Stream& out_;
    const std::string location_;
    ProgressThrottle throttle_;
    const int attempt_;
};

}  // namespace

// What an output does unless it has a form of its own, as JSON has: a log line such as "Failed
// (try 1 of 3); trying again".
void Output::retrying(const ResultSummary& summary, int attempt, int tries)
{
    log(summary.line + " (try " + std::to_string(attempt) + " of " + std::to_string(tries)
        + "); trying again");
}

std::string json_result_line(const ResultSummary& summary)
{
    json event = {{"schema", kJsonSchema}, {"event", "result"}};
    add_result(event, summary);
    return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void Stream::write(std::string_view text)
{
    std::lock_guard lock(mutex_);
    // After an error or a last write, text is dropped without a word; a caller learns of an error
    // from failed() or error().
    if (!error_.empty() || sealed_ || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail();
}

namespace {

// A bounded wait for a lock, by polling: std::timed_mutex is not seen by
// every thread checker.
bool lock_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit)
{
    // The largest value stands for no limit. It needs a branch of its own, because adding it to
    // the current time would overflow.
    if (limit == std::chrono::milliseconds::max()) {
        lock.lock();
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The lock is tried before the clock is looked at, so a limit of zero still makes one attempt.
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// True only when the text was written and flushed. The limit covers the wait for the lock, not the
// writing itself.
bool Stream::write_within(std::string_view text, std::chrono::milliseconds limit, bool last)
{
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock_within(lock, limit)) return false;
    if (!error_.empty() || sealed_) return false;
    // Set before the write and under the same lock: no other thread's text can follow the last
    // one, and the stream is closed to others even if this write fails.
    sealed_ = last;
    // An empty text still flushes what earlier writes left in the buffer, and with `last` it still
    // seals the stream.
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        || std::fflush(file_) != 0) {
        fail();
        return false;
    }
    return true;
}

void Stream::flush()
{
    std::lock_guard lock(mutex_);
    if (!error_.empty() || sealed_) return;
    if (std::fflush(file_) != 0) fail();
}

bool Stream::failed() const
{
    std::lock_guard lock(mutex_);
    return !error_.empty();
}

std::string Stream::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// The caller holds mutex_.
void Stream::fail()
{
    // Read before anything else can change errno.
    const int code = errno;
    // error_ must not stay empty, since a non-empty text is what marks the stream as failed; hence
    // a wording for an errno of 0.
    error_ = code != 0 ? std::strerror(code) : "write error";
    std::clearerr(file_);
}

std::unique_ptr<Output> make_output(const OutputSettings& settings, Stream& out, Stream& err)
{
    // The inner output is built for the mode and then wrapped for its try. With `tries` at 0 the
    // nested call goes straight to the switch, so this does not recurse further. JSON is built
    // here because it takes the number of the try itself.
    if (settings.tries > 1) {
        OutputSettings one = settings;
        one.tries = 0;
        std::unique_ptr<Output> inner =
            settings.mode == OutputMode::Json
                ? std::make_unique<JsonOutput>(out, settings.location, settings.now, settings.attempt)
                : make_output(one, out, err);
        return output_of_try(std::move(inner), settings.attempt, settings.tries);
    }
    switch (settings.mode) {
    case OutputMode::Terminal:
        // One bar cannot show several boards: they get prefixed lines.
        if (settings.location.empty()) return std::make_unique<TerminalOutput>(settings, out, err);
        break;
    case OutputMode::Quiet:
        return std::make_unique<QuietOutput>(out, err, settings.location, settings.err_colour);
    case OutputMode::Json: return std::make_unique<JsonOutput>(out, settings.location, settings.now);
    case OutputMode::Plain: break;
    }
    // Reached by the plain mode and by the terminal mode with a location.
    return std::make_unique<PlainOutput>(out, err, settings.location, settings.err_colour);
}

std::string printable_name(std::string_view name)
{
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        // Unsigned, so that bytes from 0x80 up, the parts of a UTF-8 character, pass unchanged; as
        // a signed char they would be negative and end up escaped. An escape character, 0x1B,
        // becomes the four characters \x1B.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            text += c;
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
            text += escaped;
        }
    }
    return text;
}

// At least eight digits, more where the address needs them: 0x1000 gives 0x00001000.
std::string hex_address(std::uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(address));
    return text;
}

std::string address_text(std::uint64_t address)
{
    if (address <= kLastAddress) return hex_address(address);
    return "byte " + std::to_string(address - kLastAddress) + " past the end of the 32-bit address space";
}

// `end` is the address after the last byte, and must lie above `begin`: 0x1000 and 0x2000 give
// 0x00001000-0x00001FFF.
std::string address_span(std::uint64_t begin, std::uint64_t end)
{
    constexpr std::uint64_t kEnd = kLastAddress + 1;
    if (end <= kEnd) return hex_address(begin) + "-" + hex_address(end - 1);
    // Counts only the bytes beyond the address space. A range from 16 bytes before its end to 4
    // bytes after it gives past = 4, and the text names the 16 as addresses and adds "4 bytes past
    // the end". Where the whole range lies beyond, only its size is told.
    const std::uint64_t past = end - std::max(begin, kEnd);
    const std::string over =
        std::to_string(past) + (past == 1 ? " byte" : " bytes") + " past the end of the 32-bit address space";
    if (begin >= kEnd) return over;
    return hex_address(begin) + "-" + hex_address(kLastAddress) + " and " + over;
}

std::string board_line(const AttachedBoard& board)
{
    std::string line = std::string(mode_word(board.mode)) + "  " + board.node;
    line += "  " + (board.location.empty() ? std::string("location unknown") : "at " + board.location);
    if (!board.serial_number.empty()) line += "  serial " + board.serial_number;
    return line;
}

std::string permission_help(const DeniedNode& node)
{
    char mode[8];
    // Octal with four digits, as chmod takes it: 0660.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.mode));
    return "orv-update: permission denied: " + node.node + " (owner " + node.owner + ", group " + node.group
           + ", mode " + mode
           + ")\n"
             "orv-update: the board is attached, but this user may not open it. Either\n"
             "  install the udev rule, which gives the desktop user access, and keeps the serial\n"
             "  port the group dialout's and gives the bootloader the group plugdev:\n"
             "    sudo cp 70-orv-update.rules /etc/udev/rules.d/  (from packaging/linux/, or installed\n"
             "    with the package in /usr/lib/udev/rules.d/)\n"
             "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
             "  or, where the rule is installed, add this user to the groups dialout and plugdev:\n"
             "    sudo usermod -aG dialout,plugdev \"$USER\"   (then log in again)\n"
             "orv-update: 'orv-update --doctor' checks the rule, the groups and the seat.\n";
}

const char* mode_word(AttachedMode mode)
{
    // The same words serve the text list and the "mode" field of the JSON one.
    return mode == AttachedMode::Bootloader ? "bootloader" : "application";
}

void print_tally(const Tally& tally, bool json_lines, bool final, Stream& out)
{
    if (json_lines) {
        json event = {{"schema", kJsonSchema}, {"event", final ? "summary" : "tally"}};
        event["done"] = tally.done;
        event["failed"] = tally.failed;
        emit_json(event, out);
        return;
    }
    out.write(tally_line(tally, final) + "\n");
    out.flush();
}

std::string tally_line(const Tally& tally, bool final)
{
    return std::string(final ? "Summary" : "Tally") + ": " + std::to_string(tally.done) + " updated, "
           + std::to_string(tally.failed) + " failed";
}

// For a board without a name: it counts, but its key in the summary is empty.
void LiveTally::add(int status) { add(status, FinishedBoard{}); }

void LiveTally::add(int status, FinishedBoard board)
{
    std::lock_guard lock(mutex_);
    status == 0 ? ++tally_.done : ++tally_.failed;
    // The first in the order the boards ended; 0 stands for none yet, which no failure can be.
    if (status != 0 && first_failure_ == 0) first_failure_ = status;
    // The status counted above replaces whatever the caller left in `board`, so the summary's list
    // of failed boards agrees with the counts.
    board.status = status;
    try {
        boards_.push_back(std::move(board));
    } catch (...) {
        // Out of memory: the counts still hold; the summary's names may miss it.
    }
}

// summarise() calls this function with mutex_ held, so it must not call back into the tally: the
// lock cannot be taken twice by one thread.
void LiveTally::retry_with(
    std::function<std::vector<std::string>(const std::vector<FinishedBoard>& failed)> arguments)
{
    std::lock_guard lock(mutex_);
    retry_arguments_ = std::move(arguments);
}

Tally LiveTally::tally() const
{
    std::lock_guard lock(mutex_);
    return tally_;
}

int LiveTally::finished() const
{
    // Both counts are read under one lock and so belong to the same moment.
    std::lock_guard lock(mutex_);
    return tally_.done + tally_.failed;
}

int LiveTally::first_failure() const
{
    std::lock_guard lock(mutex_);
    return first_failure_;
}

// The limit applies to each of two waits, first for the tally's lock and then for the stream's. If
// the first runs out, nothing is printed and a later call may still do it.
void LiveTally::summarise(bool json_lines, Stream& out, std::chrono::milliseconds limit, bool last)
{
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock_within(lock, limit)) return;
    if (summarised_) return;
    // Set before the text is built and written, so a summary whose write fails is not tried again.
    // A board that ends later is counted but appears in no summary.
    summarised_ = true;
    // Boards that share a serial number are told apart by their locations,
    // and a command names the failed ones to retry them.
    const std::vector<SharedSerial> shared = shared_serials(boards_);
    std::vector<FinishedBoard> failed;
    for (const FinishedBoard& board : boards_)
        if (board.status != 0) failed.push_back(board);
    // By name, not by when each ended, so that one run's command is the next one's.
    std::stable_sort(failed.begin(), failed.end(),
                     [](const FinishedBoard& a, const FinishedBoard& b) { return a.key < b.key; });
    // Stays empty when no board failed or no function was given; JSON then has null for both
    // fields, and the text leaves the line out.
    std::vector<std::string> retry;
    if (!failed.empty() && retry_arguments_) retry = retry_arguments_(failed);
    if (json_lines) {
        json event = {{"schema", kJsonSchema}, {"event", "summary"}};
        event["done"] = tally_.done;
        event["failed"] = tally_.failed;
        json serials = json::array();
        for (const SharedSerial& serial : shared)
            serials.push_back({{"serial_number", serial.serial_number}, {"boards", serial.keys}});
        event["shared_serial_numbers"] = serials;
        // The same command twice: as one line for a shell, and as an array for a program that
        // starts it directly.
        event["retry_command"] = retry.empty() ? json(nullptr) : json(shell_command(retry));
        event["retry_arguments"] = retry.empty() ? json(nullptr) : json(retry);
        out.write_within(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", limit, last);
        return;
    }
    std::string text = tally_line(tally_, true) + "\n";
    for (const SharedSerial& serial : shared)
        text += "The boards at " + joined(serial.keys) + " share the serial number " + serial.serial_number
                + "\n";
    if (!retry.empty()) text += "Retry the failed boards: " + shell_command(retry) + "\n";
    out.write_within(text, limit, last);
}

namespace {

// The other boards that report this board's serial number.
std::vector<std::string> same_serial_elsewhere(const AttachedBoard& board,
                                               const std::vector<SharedSerial>& shared)
{
    // Has to be the key under which shared_serials() lists this board; otherwise the erase below
    // would miss it, and the board would be named as sharing a serial number with itself.
    const std::string key = board.location.empty() ? board.node : board.location;
    for (const SharedSerial& serial : shared) {
        if (serial.serial_number != board.serial_number) continue;
        std::vector<std::string> others = serial.keys;
        std::erase(others, key);
        return others;
    }
    return {};
}

}  // namespace

std::string board_line_among(const AttachedBoard& board, const std::vector<AttachedBoard>& attached)
{
    const std::vector<std::string> others = same_serial_elsewhere(board, shared_serials(attached));
    if (others.empty()) return board_line(board);
    return board_line(board) + "  (the same serial number as the board at " + joined(others) + ")";
}

void print_boards(const std::vector<AttachedBoard>& boards, bool json_lines, Stream& out)
{
    // With no board attached, JSON writes no line at all, where the text form says so.
    if (json_lines) {
        const std::vector<SharedSerial> shared = shared_serials(boards);
        for (const AttachedBoard& board : boards) {
            json event = {{"schema", kJsonSchema}, {"event", "board"}};
            event["mode"] = mode_word(board.mode);
            event["node"] = board.node;
            event["location"] = board.location.empty() ? json(nullptr) : json(board.location);
            event["serial_number"] = board.serial_number.empty() ? json(nullptr) : json(board.serial_number);
            // An empty array when no other board reports this serial number.
            event["same_serial_number_as"] = same_serial_elsewhere(board, shared);
            emit_json(event, out);
        }
        return;
    }
    if (boards.empty()) {
        out.write("no ORV attached\n");
        out.flush();
        return;
    }
    for (const AttachedBoard& board : boards) {
        out.write(board_line_among(board, boards) + "\n");
    }
    out.flush();
}

}  // namespace orv::cli
