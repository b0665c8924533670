// The progress of a run as people read it: the bytes of the workflow's
// stages, the rate and the time left, followed from its reports. Shared by
// the front ends that draw it.
#pragma once

#include "bootloader/stage.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct ProgressSnapshot {
    float fraction = 0.0f;                   // of the whole update, clamped to [0, 1]
    std::string status;                      // the last status text
    const char* pass = nullptr;              // "written", "verified" or "read" while bytes move, else null
    std::uint64_t bytes_done = 0;            // of the current stage
    std::uint64_t bytes_total = 0;           // of the current stage
    std::optional<double> bytes_per_second;  // of the current pass, once measurable
    std::optional<double> seconds_left;      // of the whole update, once measurable
};

// Follows the workflow's reports: the bytes and the rate come from the stage,
// the time left from the costs of the stages still to come, as measured so
// far in the run. The caller passes the time of each report (monotonic, any
// origin).
class ProgressTracker {
public:
    void update(float fraction, std::string_view status, const StageReport& stage,
                std::chrono::steady_clock::duration now);
    const ProgressSnapshot& snapshot() const { return snapshot_; }

private:
    using Duration = std::chrono::steady_clock::duration;

    void follow_stage(const StageReport& stage, Duration now);
    void measure(const StageReport& stage, Duration now);
    void estimate_time_left(const StageReport& stage);
    double restart_seconds() const;

    ProgressSnapshot snapshot_;
    std::optional<Stage> stage_;  // while bytes move
    Duration pass_start_{};
    std::uint64_t pass_start_bytes_ = 0;

    // For the time left.
    std::optional<Duration> last_report_;
    std::optional<Stage> costed_stage_;  // the data stage whose cost is being measured
    Duration costed_start_{};            // the last report before its first one
    std::optional<Duration> entry_start_;
    std::optional<double> entry_seconds_;  // "BL" until the bootloader answered
    std::optional<double> write_seconds_per_byte_;
    std::optional<double> pass_seconds_per_byte_;  // of the current data stage
};

// A fraction of the whole run as shown: [0, 1], NaN as none.
float clamp_fraction(float fraction);

}  // namespace orv
