// orv-update's progress line: what the workflow's reports mean in bytes and
// time, and the line drawn from that for a terminal of a given width.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::cli {

struct ProgressSnapshot {
    float fraction = 0.0f;                   // of the whole update, clamped to [0, 1]
    std::string status;                      // the last status text
    const char* pass = nullptr;              // "written" or "verified" while a data pass runs, else null
    std::uint64_t bytes_done = 0;            // of the current data pass
    std::uint64_t bytes_total = 0;           // the image's data bytes
    std::optional<double> bytes_per_second;  // of the current pass, once measurable
    std::optional<double> seconds_left;      // of the whole update, once measurable
};

// Follows the workflow's reports and derives bytes, rate and time left; the
// caller passes the time of each report (monotonic, any origin).
class ProgressTracker {
public:
    explicit ProgressTracker(std::uint64_t image_bytes);

    void update(float fraction, std::string_view status, std::chrono::steady_clock::duration now);
    const ProgressSnapshot& snapshot() const { return snapshot_; }

private:
    enum class Pass { None, Write, Verify };

    void follow_pass(Pass pass, double fraction, std::chrono::steady_clock::duration now);
    void estimate_time_left(double fraction, std::chrono::steady_clock::duration now);

    ProgressSnapshot snapshot_;
    Pass pass_ = Pass::None;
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
