// Reading a board back and comparing it with firmware: the same session as
// an update (its stages, waits and results), with the texts and closing
// lines of these two operations. Shared by every front end that offers them.
#pragma once

#include "bootloader/protocol.hpp"
#include "firmware/intel_hex.hpp"
#include "update/board_session.hpp"
#include "update/update_workflow.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

inline constexpr char kReadSuccessLine[] = "Success: board read.";
inline constexpr char kVerifySuccessLine[] = "Success: the board holds the firmware.";

// How an operation on a board ended.
struct BoardOutcome {
    UpdateResult result = UpdateResult::Ok;
    // The operation's own closing line where the result's text would not say
    // what happened (a read that failed is no "verification failed"); empty
    // otherwise.
    std::string line;
    // Where the board first differs from the firmware (a compare only).
    std::optional<std::uint32_t> difference;
    // The board's memory map as its query gave it (a compare only; empty
    // when the query failed): which of the image's bytes were compared.
    std::vector<MemoryRegion> memory;
};

// The board's program memory into `read`. Anything unexpected is logged and
// gives HidOpenFailed, as in the guarded update.
BoardOutcome read_board(BoardSession& session, const RunReports& reports, FirmwareImage& read);

// The board against `image`, nothing written. Logs "The board holds the
// firmware." or where it first differs.
BoardOutcome verify_board(BoardSession& session, const RunReports& reports, const FirmwareImage& image);

// What a run on a board did.
enum class BoardWork { Update, Read, Verify };

// The closing line of a run that did its work but whose board stayed in its
// bootloader after a second Reset (SessionOptions::reset_again): no success,
// since the board runs no firmware, and what to do about it.
std::string not_restarted_line(BoardWork work);

// The line that closes the operation: its own line, else `success_line` on
// Ok, else "Failed: " and the result's text.
std::string closing_line(const BoardOutcome& outcome, const char* success_line);

}  // namespace orv
