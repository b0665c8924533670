#include "app/cli/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace orv::cli {

namespace {

using Duration = std::chrono::steady_clock::duration;

// A rate or estimate over a shorter time, or over float noise, swings wildly.
constexpr double kMinMeasuringSeconds = 0.2;
constexpr double kMinMeasuringFraction = 1e-5;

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
    estimate_time_left(snapshot_.fraction, now);
}

void ProgressTracker::follow_stage(const StageReport& stage, Duration now)
{
    const char* pass = pass_word(stage.stage);
    // The last erase report is where the data's pace starts.
    if (stage.stage == Stage::Erasing) erase_end_ = {now, snapshot_.fraction};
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
        if (!data_start_) {
            data_start_ = erase_end_ ? erase_end_->first : now;
            data_start_fraction_ = erase_end_ ? erase_end_->second : snapshot_.fraction;
        }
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

// Nearly all of an update's time goes into the data passes, whose reports come
// steadily, while the steps before them report only their start and end. So
// the pace is measured from the first data stage on, and the rest of the update,
// including the short steps after the data, is taken to go on at that pace:
// the time since then scaled by (fraction left) / (fraction done since then).
void ProgressTracker::estimate_time_left(double fraction, Duration now)
{
    snapshot_.seconds_left.reset();
    if (fraction >= 1.0) {
        snapshot_.seconds_left = 0.0;
        return;
    }
    if (!data_start_) return;
    const double elapsed = seconds(now - *data_start_);
    const double done = fraction - data_start_fraction_;
    if (elapsed < kMinMeasuringSeconds || done < kMinMeasuringFraction) return;
    snapshot_.seconds_left = elapsed * (1.0 - fraction) / done;
}

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kPlain = "\x1b[0m";

// Below this many cells the bar says more than the least important detail.
constexpr std::size_t kBarCellsWithDetails = 15;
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
    // The most details that leave the bar its cells; with none, a narrower bar.
    for (std::size_t kept = details.size() + 1; kept-- > 0;) {
        std::size_t others = status_columns + 2 + 1 + percent_columns;
        for (std::size_t i = 0; i < kept; ++i) {
            others += 2 + details[i].size();
        }
        const std::size_t min_cells = kept > 0 ? kBarCellsWithDetails : kBarCellsMin;
        if (others + min_cells > columns) continue;

        std::string line = status.empty() ? std::string() : status + " ";
        line += bar_text(shown, columns - others, colour);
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
