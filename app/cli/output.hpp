// What orv-update prints: the events of an update for people (plain lines, or
// a progress bar on a terminal), for scripts (--quiet) or for machines
// (--json), and the board list.
#pragma once

#include "bootloader/stage.hpp"
#include "device/device_access.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::cli {

// A stdio stream that remembers its first write error instead of losing it.
// After a failed write nothing more is written: the reader has gone (a closed
// pipe) or the disk is full, and the update must go on regardless. One write
// is one lock: write whole lines, and the lines of boards updated at once never
// mix. Thread-safe.
class Stream {
public:
    explicit Stream(std::FILE* file) : file_(file) {}

    void write(std::string_view text);
    void flush();
    // The text and a flush, unless the lock stays taken for `limit` (another
    // thread's write stalled by a reader that does not read); whether written.
    // `last`: nothing is written after it, for the last words of a process
    // that other threads still write into until it ends.
    bool write_within(std::string_view text, std::chrono::milliseconds limit, bool last = false);
    bool failed() const;
    std::string error() const;
    std::FILE* file() const { return file_; }

private:
    void fail();

    std::FILE* file_;
    mutable std::mutex mutex_;
    std::string error_;
    bool sealed_ = false;
};

// The version of the --json format, carried by every object as "schema".
inline constexpr int kJsonSchema = 1;

// A signature by a trusted key, as it was checked.
struct SignatureSummary {
    std::string key_id;    // as minisign shows it
    std::string key_file;  // the trusted key's
    std::string trusted_comment;
};

struct FirmwareSummary {
    std::string name;              // the file's name, or "bundled firmware <version>"
    std::string path;              // empty for the bundled firmware
    std::uint64_t size = 0;        // bytes of HEX text
    std::uint64_t data_bytes = 0;  // bytes of data in its records
    std::size_t segments = 0;
    std::uint64_t first_address = 0;  // lowest address with data
    std::uint64_t last_address = 0;   // highest address with data
    // What the run does with it: the line after the selection.
    const char* start_line = "Starting firmware update...";
    std::string sha256;  // of the text, lower-case hex; empty: not known
    std::optional<SignatureSummary> signature;
};

struct SimulationSummary {
    std::uint64_t packets = 0;
    double board_seconds = 0;
    double wall_seconds = 0;
    std::string mode;                  // the board's mode afterwards
    std::uint64_t compared_bytes = 0;  // image bytes in program memory
    bool matches = false;              // all of them hold the image
};

struct ResultSummary {
    int code = 0;
    std::string line;  // the result line people read
    double elapsed_seconds = 0;
    std::string sha256;  // the firmware's, once it was read; else empty
};

// One progress report: the fraction of the whole run and its status text, as
// the window shows them, and the stage they belong to.
struct ProgressEvent {
    float fraction = 0.0f;
    std::string_view status;
    StageReport stage;
};

class Output {
public:
    virtual ~Output() = default;

    virtual void firmware(const FirmwareSummary& summary) = 0;
    virtual void log(std::string_view line) = 0;
    virtual void progress(const ProgressEvent& event) = 0;
    // Something the user should know that does not stop the update.
    virtual void warning(std::string_view text) = 0;
    virtual void simulation(const SimulationSummary& summary) = 0;
    virtual void result(const ResultSummary& summary) = 0;
    // The end of try `attempt` of at most `tries`, which another try follows:
    // by default a line.
    virtual void retrying(const ResultSummary& summary, int attempt, int tries);
};

// After several boards: how many succeeded and failed.
struct Tally {
    int done = 0;
    int failed = 0;
};

enum class OutputMode {
    Plain,     // lines, for a file or a pipe
    Terminal,  // lines scrolling above a progress bar
    Quiet,     // the result line only
    Json,      // one JSON object per event
};

struct OutputSettings {
    OutputMode mode = OutputMode::Plain;
    // The terminal's width now, in columns; 80 when empty.
    std::function<int()> width;
    bool colour = false;      // of `out`
    bool err_colour = false;  // of `err`
    // With several boards at once: every line starts "[LOCATION] ", every
    // JSON object carries "location".
    std::string location;
    // Monotonic time for the bar's rate and time left, and for how often
    // JSON progress is sent.
    std::function<std::chrono::steady_clock::duration()> now;
    // With --retry: which try of at most `tries` this output tells of; 0:
    // there are no tries to tell apart.
    int attempt = 0;
    int tries = 0;
};

// Events and results go to `out`; warnings (except in JSON) to `err`.
// The JSON result object's line, as a JSON output would write it without a
// location; for an end that cannot go through an Output.
std::string json_result_line(const ResultSummary& summary);

std::unique_ptr<Output> make_output(const OutputSettings& settings, Stream& out, Stream& err);

// The running tally of --all and --watch, a line or an object.
void print_tally(const Tally& tally, bool json, bool final, Stream& out);
// "Summary: 2 updated, 1 failed" (final) or "Tally: ...", without a newline.
std::string tally_line(const Tally& tally, bool final);

// A board whose run has ended, for the summary.
struct FinishedBoard {
    std::string key;  // as its lines show it
    std::optional<std::string> location;
    std::string serial_number;  // empty: none
    int status = 0;
};

// The tally of several boards as their runs end, and its summary, printed
// once: by the run at its end, or by an interrupt before that. Thread-safe.
class LiveTally {
public:
    void add(int status);
    void add(int status, FinishedBoard board);
    // The summary ends with the command that retries the failed boards, whose
    // arguments `arguments` makes from them; without it, no command.
    void
    retry_with(std::function<std::vector<std::string>(const std::vector<FinishedBoard>& failed)> arguments);
    Tally tally() const;
    int finished() const;
    // The first failure's status, else 0.
    int first_failure() const;
    // Prints the summary unless it has been printed. With a limit, gives up
    // when a stalled print holds it longer (an interrupt must end); `last`:
    // see Stream::write_within.
    void summarise(bool json, Stream& out, std::chrono::milliseconds limit = std::chrono::milliseconds::max(),
                   bool last = false);

private:
    mutable std::mutex mutex_;
    Tally tally_;
    std::vector<FinishedBoard> boards_;
    std::function<std::vector<std::string>(const std::vector<FinishedBoard>&)> retry_arguments_;
    int first_failure_ = 0;
    bool summarised_ = false;
};

// --list: one line (or object) per board; "no ORV attached" for none.
void print_boards(const std::vector<AttachedBoard>& boards, bool json, Stream& out);

// "application"/"bootloader".
const char* mode_word(AttachedMode mode);

// "application  /dev/ttyACM0  at 1-2.3  serial ORV0042": one board as --list shows it.
std::string board_line(const AttachedBoard& board);
// The same, with the other boards among `attached` that report its serial
// number: "...  serial ORV7  (the same serial number as the board at 1-3)".
std::string board_line_among(const AttachedBoard& board, const std::vector<AttachedBoard>& attached);

// A file name (or a one-line message with file names in it) as a line of
// text shows it: its control characters written as
// \t, \n, \r or \xHH, so that a name cannot break a line or drive the
// terminal. Everything else, a backslash too, stays as it is.
std::string printable_name(std::string_view name);

// "0x00001000".
std::string hex_address(std::uint64_t address);

// Intel HEX addresses are 32 bits wide, but a record near the top may run
// over the end.
inline constexpr std::uint64_t kLastAddress = 0xFFFFFFFF;
// hex_address, or "byte 3 past the end of the 32-bit address space".
std::string address_text(std::uint64_t address);
// [begin, end) as "0x00001000-0x0001FFFF", or with what runs over the end:
// "0xFFFFFFF8-0xFFFFFFFF and 8 bytes past the end of the 32-bit address space".
std::string address_span(std::uint64_t begin, std::uint64_t end);

// What the user reads when a board node is forbidden: the node, its owner,
// group and mode, and the two ways to be allowed.
std::string permission_help(const DeniedNode& node);

}  // namespace orv::cli
