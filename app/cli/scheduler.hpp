// Running one operation on several boards: all attached ones at once (--all),
// or each one as it is plugged in (--watch).
#pragma once

#include "app/cli/board_choice.hpp"
#include "app/cli/output.hpp"
#include "device/device_access.hpp"

#include <chrono>
#include <functional>

namespace orv::cli {

// One board's operation with its result line, on a thread of its own; the
// status. Must not throw.
using BoardJob = std::function<int(const BoardTarget& board)>;

// Every board, at most `max_parallel` at once, the others in turn as runs
// end; then the summary. The first failure's status (in board order), else 0.
// `live`: where the tally is kept, for an interrupt's summary.
int run_all(const std::vector<BoardTarget>& boards, const BoardJob& job, Stream& out, bool json,
            LiveTally* live = nullptr, int max_parallel = 8);

struct WatchSettings {
    int count = 0;  // stop after this many boards; 0: until stopped
    // Boards run at once; one plugged in beyond them waits until a run ends.
    int max_parallel = 8;
    bool json = false;
    bool quiet = false;
    // Boards on virtual time arrive only through a change that is due: with
    // none due and nothing running, none will come, and the watch ends.
    bool stop_when_settled = false;
    // Without an event, the boards are listed again this often, in case an
    // event was missed.
    std::chrono::milliseconds safety_rescan{5000};
    // Where the tally is kept, for an interrupt's summary; null: its own.
    LiveTally* tally = nullptr;
};

// Boards as they are plugged in: each is run once and then left alone until
// it has been unplugged; a board with a serial number, for as long as that
// number stays at its location, however long it was away in between. The boards are listed again only after a device
// event, a finished run, or the safety rescan. A board without a location is
// taken only while it is alone. A tally after each board, the summary at the
// end; the first failure's status, else 0.
int run_watch(DeviceAccess& devices, const BoardJob& job, const WatchSettings& settings, Stream& out,
              Stream& err);

}  // namespace orv::cli
