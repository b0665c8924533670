// What a production line needs beyond running boards at once: how many run at
// a time, another try for a failure that may pass, boards that share a serial
// number, and the command that retries the boards that failed.
#pragma once

#include "app/cli/output.hpp"
#include "device/device_access.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::cli {

inline constexpr int kDefaultMaxParallel = 8;
inline constexpr int kMostParallel = 64;
inline constexpr int kMostRetries = 10;

// Whether a board's failure may pass on another try: the board came and went
// (not found, its bootloader did not appear or answer) or a transfer failed.
// Never a refusal that another try meets again (the file, its signature, the
// usage, this user's permission), never a busy board, an interrupt, a board
// updated that would not restart, or a status this list does not know.
bool worth_retrying(int status);

// The tries of one board: `run(attempt)` from attempt 1 until it ends in
// anything but a failure worth retrying, or `retries` more tries are done.
// The last try's status.
int run_tries(int retries, const std::function<int(int attempt)>& run);

// The output of try `attempt` of at most `tries`: every JSON object carries
// the try; the result of a try that another follows becomes a "retry" event
// (a line saying so), and the result line of a later try tells which it was.
std::unique_ptr<Output> output_of_try(std::unique_ptr<Output> inner, int attempt, int tries);

// A word for a POSIX shell: as it is when it is safe, else in single quotes.
std::string shell_word(std::string_view word);
// The words, quoted, separated by spaces.
std::string shell_command(const std::vector<std::string>& words);

// The arguments (args[0] the program) that run the same command on the boards
// `selectors` name (each a location or serial number): those of --all,
// --watch, --count and --board dropped, one --board per board added.
std::vector<std::string> retry_arguments(const std::vector<std::string>& args,
                                         const std::vector<std::string>& selectors);

// What --board names a finished board by: its location, else its serial
// number, else nothing (a lone board without either).
std::string board_selector(const FinishedBoard& board);

// Serial numbers that boards at different locations (or nodes) report.
struct SharedSerial {
    std::string serial_number;
    std::vector<std::string> keys;  // where
};
// Finished boards, in the order of their keys.
std::vector<SharedSerial> shared_serials(const std::vector<FinishedBoard>& boards);
// The attached nodes, in listing order; a board's nodes share its location.
std::vector<SharedSerial> shared_serials(const std::vector<AttachedBoard>& attached);

// "sim-1 and sim-2", "1-1, 1-2 and 1-3".
std::string joined(const std::vector<std::string>& words);

}  // namespace orv::cli
