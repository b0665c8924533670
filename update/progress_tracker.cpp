#include "update/progress_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace orv {

namespace {

using Duration = std::chrono::steady_clock::duration;

// A rate or cost over a shorter time swings wildly.
constexpr double kMinMeasuringSeconds = 0.2;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// What the bar calls the bytes of a stage in which bytes move.
const char* pass_word(Stage stage)
{
    switch (stage) {
    case Stage::Writing: return "written";
    case Stage::Verifying: return "verified";
    case Stage::Reading: return "read";
    default: return nullptr;
    }
}

}  // namespace

float clamp_fraction(float fraction)
{
    // NaN fails both comparisons; it counts as no progress, as in the window.
    if (!(fraction > 0.0f)) return 0.0f;
    return std::min(fraction, 1.0f);
}

void ProgressTracker::update(float fraction, std::string_view status, const StageReport& stage, Duration now)
{
    snapshot_.fraction = clamp_fraction(fraction);
    snapshot_.status.assign(status);
    follow_stage(stage, now);
    measure(stage, now);
    estimate_time_left(stage);
    last_report_ = now;
}

void ProgressTracker::follow_stage(const StageReport& stage, Duration now)
{
    const char* pass = pass_word(stage.stage);
    if (pass == nullptr) {
        stage_.reset();
        snapshot_.pass = nullptr;
        snapshot_.bytes_done = 0;
        snapshot_.bytes_total = 0;
        snapshot_.bytes_per_second.reset();
        return;
    }
    if (!stage_ || *stage_ != stage.stage) {
        stage_ = stage.stage;
        pass_start_ = now;
        // The first report may already count a block done before it.
        pass_start_bytes_ = stage.done;
    }
    snapshot_.pass = pass;
    snapshot_.bytes_done = stage.done;
    snapshot_.bytes_total = stage.total;

    const double elapsed = seconds(now - pass_start_);
    if (elapsed >= kMinMeasuringSeconds && stage.done > pass_start_bytes_) {
        snapshot_.bytes_per_second = static_cast<double>(stage.done - pass_start_bytes_) / elapsed;
    } else {
        snapshot_.bytes_per_second.reset();
    }
}

// The cost of a data stage is its time per byte, from the report before its
// first one (its first block is already in that report) to now. A pass that
// has ended has its exact cost however short it was.
void ProgressTracker::measure(const StageReport& stage, Duration now)
{
    if (stage.stage == Stage::EnteringBootloader && !entry_start_) entry_start_ = now;
    if (stage.stage == Stage::Querying && entry_start_ && !entry_seconds_) {
        entry_seconds_ = seconds(now - *entry_start_);
    }
    if (pass_word(stage.stage) == nullptr) {
        costed_stage_.reset();
        pass_seconds_per_byte_.reset();
        return;
    }
    if (costed_stage_ != stage.stage) {
        costed_stage_ = stage.stage;
        costed_start_ = last_report_.value_or(now);
        pass_seconds_per_byte_.reset();
    }
    const double elapsed = seconds(now - costed_start_);
    const bool ended = stage.total > 0 && stage.done >= stage.total;
    if (stage.done > 0 && (elapsed >= kMinMeasuringSeconds || ended)) {
        pass_seconds_per_byte_ = elapsed / static_cast<double>(stage.done);
        if (stage.stage == Stage::Writing) write_seconds_per_byte_ = pass_seconds_per_byte_;
    }
}

namespace {

// The verify asks for every chunk and waits for its answer: two reports on
// the bus for each one the write sends.
constexpr double kVerifyCostPerWriteCost = 2.0;
// The board comes back from its reset through its bootloader and then boots
// its application, whose serial port appears only then: longer than the
// switch into the bootloader, here half as long again.
constexpr double kRestartCostPerEntryCost = 1.5;
// Without a switch into the bootloader to go by (the board was in it already).
constexpr double kRestartSecondsUnmeasured = 1.5;

}  // namespace

double ProgressTracker::restart_seconds() const
{
    return entry_seconds_ ? *entry_seconds_ * kRestartCostPerEntryCost : kRestartSecondsUnmeasured;
}

// The time left is the sum of the stages still to come: the rest of the
// current data stage at its own measured cost, the verify that follows a
// write at the write's cost scaled by its reports, and the restart wait at
// the cost of the switch into the bootloader. Before the data there is no
// estimate: the erase's cost is the board's alone.
void ProgressTracker::estimate_time_left(const StageReport& stage)
{
    snapshot_.seconds_left.reset();
    if (snapshot_.fraction >= 1.0f || stage.stage == Stage::Done) {
        snapshot_.seconds_left = 0.0;
        return;
    }
    const auto rest_of_pass = [&](std::optional<double> per_byte) -> std::optional<double> {
        if (stage.done >= stage.total) return 0.0;
        if (!per_byte) return std::nullopt;
        return *per_byte * static_cast<double>(stage.total - stage.done);
    };
    std::optional<double> left;
    switch (stage.stage) {
    case Stage::Writing:
        if (const auto rest = rest_of_pass(pass_seconds_per_byte_); rest && write_seconds_per_byte_) {
            const double verify =
                *write_seconds_per_byte_ * kVerifyCostPerWriteCost * static_cast<double>(stage.total);
            left = *rest + verify;
        } else if (rest && stage.total == 0) {
            left = *rest;
        }
        break;
    case Stage::Verifying: {
        std::optional<double> per_byte = pass_seconds_per_byte_;
        if (!per_byte && write_seconds_per_byte_)
            per_byte = *write_seconds_per_byte_ * kVerifyCostPerWriteCost;
        left = rest_of_pass(per_byte);
        break;
    }
    case Stage::Reading: left = rest_of_pass(pass_seconds_per_byte_); break;
    case Stage::Resetting:
    case Stage::WaitingForRestart: left = 0.0; break;
    default: break;
    }
    if (left) snapshot_.seconds_left = *left + restart_seconds();
}

}  // namespace orv
