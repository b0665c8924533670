// orv-update's progress line: the bytes of the workflow's stages, the rate
// and the time left, and the line drawn from that for a terminal of a given
// width.
#pragma once

#include "bootloader/stage.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::cli {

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
// the time left from the fraction. The caller passes the time of each report
// (monotonic, any origin).
class ProgressTracker {
public:
    void update(float fraction, std::string_view status, const StageReport& stage,
                std::chrono::steady_clock::duration now);
    const ProgressSnapshot& snapshot() const { return snapshot_; }

private:
    void follow_stage(const StageReport& stage, std::chrono::steady_clock::duration now);
    void estimate_time_left(double fraction, std::chrono::steady_clock::duration now);

    ProgressSnapshot snapshot_;
    std::optional<Stage> stage_;  // while bytes move
    std::optional<std::pair<std::chrono::steady_clock::duration, double>> erase_end_;
    std::chrono::steady_clock::duration pass_start_{};
    std::uint64_t pass_start_bytes_ = 0;
    std::optional<std::chrono::steady_clock::duration> data_start_;
    double data_start_fraction_ = 0.0;
};

// One line for a terminal `width` columns wide: never more than width - 1
// visible columns (so that the cursor never wraps), without a newline. Colour
// adds ANSI SGR sequences that take no columns. Details are dropped as the
// width shrinks, least important first: time left, rate, bytes, then the bar
// narrows and goes, and last the status is cut short.
std::string render_progress_bar(const ProgressSnapshot& snapshot, int width, bool colour);

}  // namespace orv::cli
