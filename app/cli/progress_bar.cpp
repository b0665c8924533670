#include "app/cli/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace orv::cli {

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
