/*
 * Supports flashing many boards in one go: repeating failed tries, spotting serial numbers that
 * several boards report, and building a command line for the boards still to do. run_tries and the
 * TryOutput wrapper both ask worth_retrying, so the loop and the printed messages agree on whether
 * a try was the last. For a follow-up command, board_selector gives the name of each board,
 * retry_arguments puts those names into the original arguments, and shell_command quotes the
 * outcome. Both shared_serials overloads reduce their input to keys and serial numbers and leave
 * the grouping to shared_in_order.
 */
#include "app/cli/production_line.hpp"

#include "app/cli/exit_status.hpp"

#include <algorithm>
#include <utility>

namespace orv::cli {

bool worth_retrying(int status)
{
    switch (static_cast<ExitStatus>(status)) {
    case ExitStatus::NoDevice:  // it was listed: it dropped off the bus, or its port would not open
    case ExitStatus::BootloaderEntryFailed:
    case ExitStatus::BootloaderNotFound:
    case ExitStatus::HidOpenFailed:
    case ExitStatus::EraseFailed:
    case ExitStatus::ProgramFailed:
    case ExitStatus::VerifyFailed: return true;
    // Success lands here too, which is what ends run_tries after a good try.
    default: return false;
    }
}

// With `retries` 2 the attempts are 1, 2 and 3. A negative `retries` runs nothing and returns 0,
// which reads as success, so callers must pass 0 or more.
int run_tries(int retries, const std::function<int(int attempt)>& run)
{
    int status = 0;
    for (int attempt = 1; attempt <= retries + 1; ++attempt) {
        status = run(attempt);
        if (!worth_retrying(status)) break;
    }
    return status;
}

namespace {

// Passes every event on, but for the end of a try that another follows.
class TryOutput final : public Output {
public:
    TryOutput(std::unique_ptr<Output> inner, int attempt, int tries)
        : inner_(std::move(inner)), attempt_(attempt), tries_(tries)
    {
    }

    void firmware(const FirmwareSummary& summary) override { inner_->firmware(summary); }
    void log(std::string_view line) override { inner_->log(line); }
    void progress(const ProgressEvent& event) override { inner_->progress(event); }
    void warning(std::string_view text) override { inner_->warning(text); }
    void simulation(const SimulationSummary& summary) override { inner_->simulation(summary); }
    // `tries_` has to be the `retries + 1` of run_tries: were it larger, the last failure would be
    // announced as a retry that nobody makes. A first try that settles the matter is passed on
    // unchanged.
    void result(const ResultSummary& summary) override
    {
        if (attempt_ < tries_ && worth_retrying(summary.code)) {
            inner_->retrying(summary, attempt_, tries_);
            return;
        }
        if (attempt_ == 1) {
            inner_->result(summary);
            return;
        }
        // The summary is const, so the suffix goes on a copy: a second try of three ends in " (try
        // 2 of 3)".
        ResultSummary told = summary;
        told.line += " (try " + std::to_string(attempt_) + " of " + std::to_string(tries_) + ")";
        inner_->result(told);
    }
    void retrying(const ResultSummary& summary, int attempt, int tries) override
    {
        inner_->retrying(summary, attempt, tries);
    }

private:
    std::unique_ptr<Output> inner_;
    const int attempt_;
    const int tries_;
};

// A list of what may stay bare, so a character nobody thought of, a space, "$", "~" or a non-ASCII
// byte, gets quoted.
bool safe_in_shell(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::unique_ptr<Output> output_of_try(std::unique_ptr<Output> inner, int attempt, int tries)
{
    return std::make_unique<TryOutput>(std::move(inner), attempt, tries);
}

// An empty word becomes '' rather than vanishing from the command line.
std::string shell_word(std::string_view word)
{
    // A leading "=" is quoted as well: zsh would expand it.
    if (!word.empty() && word.front() != '=' && std::all_of(word.begin(), word.end(), safe_in_shell)) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string shell_command(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        // shell_word returns at least two quotes for an empty word, so an empty `text` can only
        // mean the first word.
        if (!text.empty()) text += ' ';
        text += shell_word(word);
    }
    return text;
}

// For example, "prog --count 3 fw.bin" with selectors 1-1 and 1-2 becomes "prog fw.bin --board 1-1
// --board 1-2".
std::vector<std::string> retry_arguments(const std::vector<std::string>& args,
                                         const std::vector<std::string>& selectors)
{
    std::vector<std::string> kept;
    if (args.empty()) return kept;
    // The program name is kept unexamined; it also makes `kept.begin() + 1` below a valid
    // position.
    kept.push_back(args.front());
    // Options that choose the boards, with their values, as they were given
    // ("--count 3" or "--count=3"); after "--" everything is a file.
    const auto with_value = [](const std::string& arg) { return arg == "--board" || arg == "--count"; };
    const auto joined_value = [](const std::string& arg) {
        return arg.rfind("--board=", 0) == 0 || arg.rfind("--count=", 0) == 0;
    };
    bool files_only = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!files_only && arg == "--") {
            // The first "--" is itself kept, by the push_back below; later ones count as files.
            files_only = true;
        } else if (!files_only && (arg == "--all" || arg == "--watch" || joined_value(arg))) {
            continue;
        } else if (!files_only && with_value(arg)) {
            // Skips the value as well. If the option came last without one, `i` just passes the
            // end and the loop stops.
            ++i;
            continue;
        }
        kept.push_back(arg);
    }
    // Before any "--", where they are options still.
    auto at = std::find(kept.begin() + 1, kept.end(), std::string("--"));
    for (const std::string& selector : selectors) {
        // insert may reallocate, so `at` is taken from its return value; two steps on is just past
        // the new pair, which keeps the selectors in order.
        at = kept.insert(at, {"--board", selector}) + 2;
    }
    return kept;
}

std::string board_selector(const FinishedBoard& board)
{
    if (board.location) return *board.location;
    return board.serial_number;
}

namespace {

// Serial numbers come out in the order they first appear, and so do the keys of each. A key is
// listed once however many entries carry it, so a board seen twice does not share with itself.
std::vector<SharedSerial> shared_in_order(const std::vector<FinishedBoard>& boards)
{
    std::vector<SharedSerial> shared;
    for (const FinishedBoard& board : boards) {
        // Boards without a serial number would otherwise all seem to share the empty one.
        if (board.serial_number.empty()) continue;
        auto serial = std::find_if(shared.begin(), shared.end(), [&](const SharedSerial& s) {
            return s.serial_number == board.serial_number;
        });
        if (serial == shared.end()) {
            shared.push_back({board.serial_number, {board.key}});
        } else if (std::find(serial->keys.begin(), serial->keys.end(), board.key) == serial->keys.end()) {
            serial->keys.push_back(board.key);
        }
    }
    // Must wait until all boards are seen: the second key may come with the last one.
    std::erase_if(shared, [](const SharedSerial& serial) { return serial.keys.size() < 2; });
    return shared;
}

}  // namespace

std::vector<SharedSerial> shared_serials(const std::vector<FinishedBoard>& boards)
{
    // Boards end in any order; a summary names them in a steady one.
    std::vector<FinishedBoard> sorted = boards;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FinishedBoard& a, const FinishedBoard& b) { return a.key < b.key; });
    return shared_in_order(sorted);
}

std::vector<SharedSerial> shared_serials(const std::vector<AttachedBoard>& attached)
{
    std::vector<FinishedBoard> boards;
    for (const AttachedBoard& node : attached) {
        FinishedBoard board;
        // Two nodes of one board get the same key here and so count as one place; a node without a
        // location stands for itself.
        board.key = node.location.empty() ? node.node : node.location;
        board.serial_number = node.serial_number;
        boards.push_back(std::move(board));
    }
    return shared_in_order(boards);
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The last word gets " and ", the ones between ", "; a single word is returned as it is,
        // and no words give an empty text.
        if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
}

}  // namespace orv::cli
