#include "app/cli/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace orv::cli {

namespace {

using Duration = std::chrono::steady_clock::duration;

// A rate or cost over a shorter time swings wildly.
constexpr double kMinMeasuringSeconds = 0.2;

float clamp_fraction(float fraction)
{
    // NaN fails both comparisons; it counts as no progress, as in the window.
    if (!(fraction > 0.0f)) return 0.0f;
    return std::min(fraction, 1.0f);
}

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

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kPlain = "\x1b[0m";

// The bar gets what a line of a usual status and usual details leaves it,
// and never fewer cells than this.
constexpr std::size_t kColumnsBesideTheBar = 67;
constexpr std::size_t kBarCellsMin = 10;

// A float such as 0.02f is stored a hair below 0.02; truncating it must
// still show 2 %, and only a fraction this close to 1 shows 100 %.
constexpr double kShownFractionSlack = 1e-6;

template <typename... Args>
std::string formatted(const char* format, Args... args)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, format, args...);
    if (length < 0) return {};
    return std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
}

// One byte is one column only for printable ASCII; anything else (UTF-8, an
// escape of its own) would break the count or the console's code page.
std::string printable(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return out;
}

struct Unit {
    double bytes;
    const char* name;
    int decimals;  // none for whole bytes
};

// Chosen so that the number shown stays below 1024 after rounding.
Unit unit_for(double bytes)
{
    if (bytes < 1023.5) return {1.0, "B", 0};
    if (bytes < 1023.95 * 1024.0) return {1024.0, "KB", 1};
    return {1024.0 * 1024.0, "MB", 1};
}

std::string amount(double bytes, Unit unit) { return formatted("%.*f", unit.decimals, bytes / unit.bytes); }

std::string bytes_text(std::uint64_t done, std::uint64_t total)
{
    const Unit unit = unit_for(static_cast<double>(total));
    std::string done_text = amount(static_cast<double>(done), unit);
    const std::string total_text = amount(static_cast<double>(total), unit);
    // Padded to the total's width so that the bar does not twitch as the count grows.
    if (done_text.size() < total_text.size()) done_text.insert(0, total_text.size() - done_text.size(), ' ');
    return done_text + "/" + total_text + " " + unit.name;
}

std::string rate_text(double bytes_per_second)
{
    const Unit unit = unit_for(bytes_per_second);
    return amount(bytes_per_second, unit) + " " + unit.name + "/s";
}

std::string time_text(double seconds_left)
{
    const double capped = std::min(std::ceil(std::max(seconds_left, 0.0)), 99.0 * 3600 + 59 * 60 + 59);
    const int total = static_cast<int>(capped);
    const int hours = total / 3600;
    const int minutes = total / 60 % 60;
    const int secs = total % 60;
    if (hours > 0) return formatted("%d:%02d:%02d left", hours, minutes, secs);
    return formatted("%d:%02d left", minutes, secs);
}

std::string bar_text(double shown, std::size_t cells, bool colour)
{
    const auto filled = std::min(static_cast<std::size_t>(shown * static_cast<double>(cells)), cells);
    std::string out = "[";
    if (colour && filled > 0) out += kGreen;
    out.append(filled, '#');
    if (colour && filled > 0) out += kPlain;
    out.append(cells - filled, '-');
    out += ']';
    return out;
}

}  // namespace

std::string render_progress_bar(const ProgressSnapshot& snapshot, int width, bool colour)
{
    if (width <= 1) return {};
    const auto columns = static_cast<std::size_t>(width - 1);

    // The snapshot may not come from a tracker, so clamp again.
    const double shown =
        std::min(static_cast<double>(clamp_fraction(snapshot.fraction)) + kShownFractionSlack, 1.0);
    const std::string percent = formatted("%d%%", static_cast<int>(shown * 100.0));
    // Right-aligned in four columns so that nothing after it moves as it grows.
    const std::string percent_pad(4 - std::min<std::size_t>(percent.size(), 4), ' ');
    const std::string percent_shown = colour ? kBold + percent + kPlain : percent;

    const std::string status = printable(snapshot.status);

    std::vector<std::string> details;  // most important first
    if (snapshot.pass != nullptr) details.push_back(bytes_text(snapshot.bytes_done, snapshot.bytes_total));
    if (snapshot.bytes_per_second && std::isfinite(*snapshot.bytes_per_second)) {
        details.push_back(rate_text(*snapshot.bytes_per_second));
    }
    if (snapshot.seconds_left && !std::isnan(*snapshot.seconds_left)) {
        details.push_back(time_text(*snapshot.seconds_left));
    }

    const std::size_t status_columns = status.empty() ? 0 : status.size() + 1;
    const std::size_t percent_columns = percent_pad.size() + percent.size();
    const std::size_t cells =
        std::max(columns > kColumnsBesideTheBar ? columns - kColumnsBesideTheBar : 0, kBarCellsMin);
    // The most details that fit beside the bar.
    for (std::size_t kept = details.size() + 1; kept-- > 0;) {
        std::size_t used = status_columns + 2 + cells + 1 + percent_columns;
        for (std::size_t i = 0; i < kept; ++i) {
            used += 2 + details[i].size();
        }
        if (used > columns) continue;

        std::string line = status.empty() ? std::string() : status + " ";
        line += bar_text(shown, cells, colour);
        line += " " + percent_pad + percent_shown;
        for (std::size_t i = 0; i < kept; ++i) {
            line += "  " + details[i];
        }
        return line;
    }

    if (status_columns + percent_columns <= columns) {
        return status.empty() ? percent_shown : status + " " + percent_pad + percent_shown;
    }
    if (columns >= percent_columns + 2) {
        std::string cut = status.substr(0, columns - percent_columns - 1);
        cut.erase(cut.find_last_not_of(' ') + 1);
        if (!cut.empty()) return cut + " " + percent_pad + percent_shown;
    }
    if (percent.size() <= columns) return percent_shown;
    return {};
}

}  // namespace orv::cli
