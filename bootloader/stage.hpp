// The stages of an operation on a board, typed, for front ends that show
// bytes and act on stage changes rather than on status texts.
#pragma once

#include <cstdint>
#include <functional>

namespace orv {

enum class Stage : std::int32_t {
    EnteringBootloader,    // "BL" on the board's serial port
    WaitingForBootloader,  // until the HID bootloader opens
    Querying,              // the board's memory map
    Erasing,
    Writing,    // bytes move: done of total
    Verifying,  // bytes move: done of total
    Reading,    // bytes move: done of total (read-back)
    Resetting,
    WaitingForRestart,  // until the board's serial port is back
    Done,
};

// "entering-bootloader", "waiting-for-bootloader", ... as --json writes them.
const char* stage_name(Stage stage);

// One stage report. Where bytes move, done counts from 0 to total within the
// stage (never past it); elsewhere both are 0.
struct StageReport {
    Stage stage = Stage::Querying;
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    friend bool operator==(const StageReport&, const StageReport&) = default;
};

// The stage observer: called on the thread that runs the operation, beside
// (and just before) the progress report of the same step. May be empty.
using StageFn = std::function<void(const StageReport&)>;

}  // namespace orv
