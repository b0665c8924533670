/*
 * Checks the progress line in two halves: drawing a snapshot as text at a given width, and turning
 * a run's reports into such snapshots. The drawing tests fill snapshots by hand, so they fix
 * layout, rounding and units without a tracker. The tracker tests feed reports of fraction, text,
 * stage bytes and a time in milliseconds, then read back the snapshot. Time is an argument, so
 * rates and time left come out the same on each run and nothing sleeps. Reports must be fed in
 * workflow order, because rates and estimates depend on the earlier ones; one read test also
 * renders a tracker's snapshot.
 */
#include "app/cli/progress_bar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace orv::cli {
namespace {

using std::chrono::milliseconds;

// As a fraction, NaN must end up as 0, and the infinities at the nearer end of 0 to 1.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Removes colour and weight sequences alone. An escape of another kind, such as a cursor move,
// stays in the text and makes the comparison with the plain line fail.
std::string strip_sgr(const std::string& line)
{
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string bar(int filled, int empty)
{
    return "[" + std::string(filled, '#') + std::string(empty, '-') + "]";
}

// 14.2 of 35.0 KB written, 3.1 KB/s, 6.2 s left.
ProgressSnapshot mid_write()
{
    ProgressSnapshot s;
    // Deliberately not the ratio of the bytes, 14540 / 35840 = 0.406, so a percentage computed
    // from the bytes would show 40% and fail.
    s.fraction = 0.42f;
    s.status = "Writing firmware...";
    s.pass = "written";
    s.bytes_done = 14540;
    s.bytes_total = 35840;
    s.bytes_per_second = 3174.0;
    // Shown as 0:07, since part of a second counts as a whole one.
    s.seconds_left = 6.2;
    return s;
}

// The whole update's fraction for the flash procedure's f, in the workflow's float steps.
float whole(float flash)
{
    // Maps 0..1 onto 0.05..0.95, for example 0.15 to 0.185. The product is stored as a float
    // before the offset is added, which keeps the two roundings separate.
    const float scaled = flash * 0.9f;
    return scaled + 0.05f;
}

// A data pass's fraction of the flash procedure, in its float steps.
float pass_fraction(std::uint64_t done, float share, std::uint64_t total, float base)
{
    // A count of 0 gives the base and a full count gives base + share. The total must not be 0,
    // since 0 / 0 would be NaN; tests of empty images therefore pass their fraction directly or
    // use a total of 1.
    return static_cast<float>(done) * share / static_cast<float>(total) + base;
}

// Runs from 0.15 to 0.6 of the flash procedure, so from 0.185 to 0.59 of the whole update.
float write_fraction(std::uint64_t done, std::uint64_t total)
{
    return whole(pass_fraction(done, 0.45f, total, 0.15f));
}

// Starts where the write ends, at 0.6 of the flash procedure, and runs to 0.95; in the whole
// update that is 0.59 to 0.905.
float verify_fraction(std::uint64_t done, std::uint64_t total)
{
    return whole(pass_fraction(done, 0.35f, total, 0.6f));
}

// The read-back's and the comparison's single pass.
float read_fraction(std::uint64_t done, std::uint64_t total)
{
    // With no erase and no second pass, the data takes 0.05 to 0.95 of the flash procedure, or
    // 0.095 to 0.905 of the whole.
    return whole(pass_fraction(done, 0.9f, total, 0.05f));
}

// For stages that move no data: both counts are 0, which expect_no_bytes then looks for in the
// snapshot.
StageReport no_bytes(Stage stage) { return {stage, 0, 0}; }

// Details go in a fixed order as room runs out: time left, rate, bytes, then the bar. After that
// the status is cut from its end, and the percentage goes last. A line that cannot hold even the
// percentage is empty.
TEST(CliProgressBar, DropsDetailsAsTheTerminalNarrows)
{
    // The last column stays free, so the limit is width - 1. With a 10-cell bar the full line
    // takes 72 columns: it fits in 74 at width 75, but not in 69 at width 70, where the time left
    // goes. At width 14 the cut falls after "Writing " and the trailing space is dropped too.
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "Writing firmware... " + bar(55, 77) + "  42%  14.2/35.0 KB  3.1 KB/s  0:07 left"},
        {80, "Writing firmware... [#####-------]  42%  14.2/35.0 KB  3.1 KB/s  0:07 left"},
        {75, "Writing firmware... [####------]  42%  14.2/35.0 KB  3.1 KB/s  0:07 left"},
        {70, "Writing firmware... [####------]  42%  14.2/35.0 KB  3.1 KB/s"},
        {60, "Writing firmware... [####------]  42%  14.2/35.0 KB"},
        {50, "Writing firmware... [####------]  42%"},
        {40, "Writing firmware... [####------]  42%"},
        {30, "Writing firmware...  42%"},
        {25, "Writing firmware...  42%"},
        {24, "Writing firmware..  42%"},
        {14, "Writing  42%"},
        {12, "Writin  42%"},
        {5, "42%"},
        {4, "42%"},
        {3, ""},
        {1, ""},
        {0, ""},
        {-3, ""},
    };
    for (const auto& [width, expected] : cases) {
        SCOPED_TRACE(width);
        const std::string line = render_progress_bar(mid_write(), width, false);
        EXPECT_EQ(line, expected);
        // The max keeps the limit at 0 for widths of 0 and below, where width - 1 would be
        // negative and no line could pass.
        EXPECT_LE(static_cast<int>(line.size()), std::max(width - 1, 0));
    }
}

// Layout must be worked out on the visible text. If escape bytes counted as columns, a coloured
// line would drop details earlier than the plain one.
TEST(CliProgressBar, ColourOnlyAddsEscapes)
{
    for (const int width : {200, 80, 60, 40, 25, 12, 5, 1, 0}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(strip_sgr(render_progress_bar(mid_write(), width, true)),
                  render_progress_bar(mid_write(), width, false));
    }
    const std::string line = render_progress_bar(mid_write(), 80, true);
    // Green covers the filled cells and is reset before the empty ones, so neither the brackets
    // nor the rest of the line take the colour.
    EXPECT_NE(line.find("[\x1b[32m#####\x1b[0m-------]"), std::string::npos) << line;
    // The padding before the number stays outside the bold sequence.
    EXPECT_NE(line.find(" \x1b[1m42%\x1b[0m  "), std::string::npos) << line;
}

// The labels and details of an update change under a rising fraction: at any
// width the bar keeps its cells, and its fill only grows.
TEST(CliProgressBar, FillNeverMovesBackWhenTheLabelChanges)
{
    // One moment of an update; an empty rate or time left means that the detail is not known yet
    // and takes no room on the line.
    struct Shown {
        float fraction;
        const char* status;
        const char* pass;
        std::optional<double> rate;
        std::optional<double> left;
    };
    // Details come and go here on purpose: the rate vanishes when the verify starts, and the bytes
    // when the reset does. The fractions never fall, but 0.905 comes twice, so the fill may also
    // stand still.
    const std::vector<Shown> update = {
        {0.095f, "Device identified", nullptr, {}, {}},
        {0.185f, "Erase complete", nullptr, {}, {}},
        {0.186f, "Writing firmware...", "written", {}, {}},
        {0.3f, "Writing firmware...", "written", {}, 4.0},
        {0.4f, "Writing firmware...", "written", 3174.0, 4.0},
        {0.59f, "Write complete", "written", 3174.0, 3.0},
        {0.6f, "Verifying...", "verified", {}, 3.0},
        {0.905f, "Verify complete", "verified", 1500.0, 1.4},
        {0.905f, "Resetting device...", nullptr, {}, 1.4},
        {0.97f, "Waiting for the device to restart...", nullptr, {}, 1.4},
        {1.0f, "Firmware update complete.", nullptr, {}, 0.0},
    };
    for (int width = 40; width <= 200; ++width) {
        SCOPED_TRACE(width);
        std::optional<std::size_t> cells;
        std::size_t filled = 0;
        for (const Shown& shown : update) {
            SCOPED_TRACE(shown.status);
            ProgressSnapshot s;
            s.fraction = shown.fraction;
            s.status = shown.status;
            s.pass = shown.pass;
            // The counts stay the same through a pass, because what matters here is the room they
            // take, not their value.
            s.bytes_done = s.pass ? 14540 : 0;
            s.bytes_total = s.pass ? 35840 : 0;
            s.bytes_per_second = shown.rate;
            s.seconds_left = shown.left;
            const std::string line = render_progress_bar(s, width, false);
            const std::size_t open = line.find('[');
            // A long label on a narrow terminal may leave no bar. Such a line is skipped without
            // resetting `cells` or `filled`, so the next bar is still held against the last one
            // seen.
            if (open == std::string::npos) continue;
            const std::size_t close = line.find(']', open);
            ASSERT_NE(close, std::string::npos) << line;
            const std::size_t now_cells = close - open - 1;
            // Counting over the whole line works because no status in the table contains a '#'.
            const auto now_filled = static_cast<std::size_t>(std::count(line.begin(), line.end(), '#'));
            // The first bar seen at a width sets the cell count that the later ones must match.
            if (cells) {
                EXPECT_EQ(now_cells, *cells) << line;
            }
            EXPECT_GE(now_filled, filled) << line;
            cells = now_cells;
            filled = now_filled;
        }
    }
}

// Progress is cut down, not rounded, so 100% and a full bar appear only at the real end. The float
// nearest 0.29 lies just below it, and plain truncation of its hundredfold would show 28%.
TEST(CliProgressBar, PercentageAndBarTruncateButAbsorbFloatNoise)
{
    // These values bound the tolerance from both sides: it must lift 0.7f, about 69.9999988
    // percent, to 70 and seven cells, yet leave 0.9999f at 99% and nine cells.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.0f, "[----------]   0%"},    {0.02f, "[----------]   2%"}, {0.29f, "[##--------]  29%"},
        {0.7f, "[#######---]  70%"},    {0.42f, "[####------]  42%"}, {0.999f, "[#########-]  99%"},
        {0.9999f, "[#########-]  99%"}, {1.0f, "[##########] 100%"},  {-0.5f, "[----------]   0%"},
        {2.0f, "[##########] 100%"},    {kNaN, "[----------]   0%"},  {kInf, "[##########] 100%"},
        {-kInf, "[----------]   0%"},
    };
    for (const auto& [fraction, expected] : cases) {
        SCOPED_TRACE(fraction);
        ProgressSnapshot s;
        s.fraction = fraction;
        // Width 18 leaves 17 columns: 12 for the bar with its brackets and 5 for the percentage.
        // An empty status takes no column, not even a separating space.
        EXPECT_EQ(render_progress_bar(s, 18, false), expected);
    }
}

TEST(CliProgressBar, DetailsInTheirUnits)
{
    // `tail` starts at the bar's closing bracket, so an unexpected field anywhere after the bar
    // makes the match fail.
    struct Case {
        const char* name;
        const char* pass;
        std::uint64_t done;
        std::uint64_t total;
        std::optional<double> rate;
        std::optional<double> left;
        const char* tail;
    };
    // The total picks the unit for both counts, so 9728 of 35840 reads 9.5/35.0 KB, padded to keep
    // the line's length steady. A total of 1048575 would round to 1024.0 KB and moves up to 1.0 MB
    // instead. Time left rounds up: 59.5 s gives 1:00, and 3725 s gives 1:02:05. A null pass hides
    // the bytes even when a total is set.
    const std::vector<Case> cases = {
        {"bytes", "written", 300, 1000, 10.4, 5.0, "]  42%   300/1000 B  10 B/s  0:05 left"},
        {"count padded to the total", "verified", 9728, 35840, 900.0, 0.2,
         "]  42%   9.5/35.0 KB  900 B/s  0:01 left"},
        {"just under a KB", "written", 1023, 1023, 1023.4, 59.5, "]  42%  1023/1023 B  1023 B/s  1:00 left"},
        {"a KB", "written", 0, 1024, 1024.0, 60.0, "]  42%  0.0/1.0 KB  1.0 KB/s  1:00 left"},
        {"megabytes", "written", 524288, 2097152, 1572864.0, 3725.0,
         "]  42%  0.5/2.0 MB  1.5 MB/s  1:02:05 left"},
        {"not shown as 1024.0 KB", "written", 1048575, 1048575, {}, 0.0, "]  42%  1.0/1.0 MB  0:00 left"},
        {"empty image", "written", 0, 0, {}, {}, "]  42%  0/0 B"},
        {"over 99 hours", "written", 1, 2, {}, 1e12, "]  42%  1/2 B  99:59:59 left"},
        {"between passes", nullptr, 0, 35840, {}, 2.0, "]  42%  0:02 left"},
        {"before the data", nullptr, 0, 35840, {}, {}, "]  42%"},
        {"unusable numbers", nullptr, 0, 35840, kInf, double(kNaN), "]  42%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressSnapshot s;
        s.fraction = 0.42f;
        s.status = "Verifying...";
        s.pass = c.pass;
        s.bytes_done = c.done;
        s.bytes_total = c.total;
        s.bytes_per_second = c.rate;
        s.seconds_left = c.left;
        // Wide enough for every detail, so a missing one is due to its value and not to lack of
        // room.
        const std::string line = render_progress_bar(s, 200, false);
        EXPECT_TRUE(line.ends_with(c.tail)) << line;
    }
}

// Each byte outside printable ASCII becomes one '?', so the number of bytes in the line stays
// equal to the number of columns it takes.
TEST(CliProgressBar, StatusCannotBreakTheColumnCount)
{
    ProgressSnapshot s = mid_write();
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // break, the "c" of "criture" would become part of the \x89 escape.
    s.status = "\xc3\x89"
               "criture\t\x1b[31m!";
    // The two bytes of the accented letter give two marks, the tab and the escape byte one each.
    // What follows the escape byte then prints as ordinary text.
    EXPECT_EQ(render_progress_bar(s, 40, false), "??criture??[31m! [####------]  42%");
}

TEST(CliProgressBar, FitsEveryWidth)
{
    ProgressSnapshot long_status = mid_write();
    // Status of 187 characters, too long for most of the widths tried, so it has to be cut or
    // crowd out the other fields.
    long_status.status = std::string(150, 'x') + " Waiting for the device to restart...";
    ProgressSnapshot no_status = mid_write();
    no_status.status.clear();
    ProgressSnapshot big = mid_write();
    big.fraction = 1.0f;
    // Large values make every field long: 117.7/117.7 MB, 94.2 MB/s and 1:06:40 left, next to a
    // four-character 100%.
    big.bytes_done = big.bytes_total = 123456789;
    big.bytes_per_second = 98765432.1;
    big.seconds_left = 4000.0;
    ProgressSnapshot odd = mid_write();
    // A three-byte character and a control byte, which must still count correctly at widths where
    // the status is cut.
    odd.status = "\xe2\x9c\x93 \x07 done";

    for (const ProgressSnapshot& s : {mid_write(), long_status, no_status, big, odd}) {
        SCOPED_TRACE(s.status);
        // Steps through every width so that each point where a field drops out is crossed,
        // including widths of 0 and below.
        for (int width = -2; width <= 230; ++width) {
            SCOPED_TRACE(width);
            const std::string plain = render_progress_bar(s, width, false);
            EXPECT_LE(static_cast<int>(plain.size()), std::max(width - 1, 0));
            // Without this the size check above would prove nothing about columns, because size()
            // counts bytes.
            for (const char c : plain)
                EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
            EXPECT_EQ(strip_sgr(render_progress_bar(s, width, true)), plain);
        }
    }
}

// A tracker fed the workflow's reports, each with the last stage told before it.
class Feed {
public:
    // `ms` is a point on the test's clock, not the time since the last report. The result refers
    // to what the tracker hands out, so the tests read it before they feed the next report.
    const ProgressSnapshot& at(float fraction, const char* status, const StageReport& stage, int ms)
    {
        tracker.update(fraction, status, stage, milliseconds(ms));
        return tracker.snapshot();
    }
    // Takes a fraction of the flash procedure and scales it to the whole update; use at() for a
    // fraction that is already scaled.
    const ProgressSnapshot& flash(float f, const char* status, const StageReport& stage, int ms)
    {
        return at(whole(f), status, stage, ms);
    }
    // Fraction and stage bytes come from the same counts and so agree, as in a real write. The
    // total must not be 0.
    const ProgressSnapshot& write(std::uint64_t done, std::uint64_t total, int ms)
    {
        return at(write_fraction(done, total), "Writing firmware...", {Stage::Writing, done, total}, ms);
    }
    const ProgressSnapshot& verify(std::uint64_t done, std::uint64_t total, int ms)
    {
        return at(verify_fraction(done, total), "Verifying...", {Stage::Verifying, done, total}, ms);
    }

    ProgressTracker tracker;
};

// Leaves the time left unchecked, since an estimate for the restart can outlive the data passes.
void expect_no_bytes(const ProgressSnapshot& s)
{
    EXPECT_EQ(s.pass, nullptr);
    EXPECT_EQ(s.bytes_done, 0u);
    EXPECT_EQ(s.bytes_total, 0u);
    EXPECT_FALSE(s.bytes_per_second);
}

// One report as test data. Most tests pass the fraction to at() unchanged; the steps after the
// verify in the whole-update test go through flash(), where 1.0 means 0.95 of the update.
struct Step {
    float fraction;
    const char* status;
    StageReport stage;
    int ms;
};

TEST(CliProgressTracker, FollowsAWholeUpdate)
{
    // 35 blocks of 1 KB: written at one block per 100 ms, verified at one per
    // 50 ms. As in the flash procedure, a pass's 0 is told with no progress
    // report of its own, and each data report comes with its block's bytes.
    constexpr std::uint64_t kImage = 35 * 1024;
    Feed feed;

    // No data has moved yet, so nothing can be measured and no time left may be shown. The 2 s
    // from the first report to the query are kept for the restart estimate later.
    for (const Step& step : std::vector<Step>{
             {0.02f, "Entering bootloader...", no_bytes(Stage::EnteringBootloader), 0},
             {0.05f, "Waiting for bootloader device...", no_bytes(Stage::WaitingForBootloader), 500},
             {whole(0.0f), "Querying device...", no_bytes(Stage::Querying), 2000},
             {whole(0.05f), "Device identified", no_bytes(Stage::Querying), 2100},
             {whole(0.05f), "Erasing flash...", no_bytes(Stage::Erasing), 2100},
             {whole(0.15f), "Erase complete", no_bytes(Stage::Erasing), 3000},
         }) {
        SCOPED_TRACE(step.status);
        const ProgressSnapshot& s = feed.at(step.fraction, step.status, step.stage, step.ms);
        // Exact comparison: a fraction within 0 to 1 must pass through the tracker unchanged.
        EXPECT_EQ(s.fraction, step.fraction);
        EXPECT_EQ(s.status, step.status);
        expect_no_bytes(s);
        EXPECT_FALSE(s.seconds_left);
    }

    // The time left: the rest of the write at its cost since the erase's end
    // (0.1 s a block), a verify at twice that, and the restart at one and a
    // half times the 2 s that the bootloader took to answer after "BL".
    // The rate counts from the pass's first report.
    double last_left = std::numeric_limits<double>::infinity();
    for (std::uint64_t block = 1; block <= 35; ++block) {
        SCOPED_TRACE(block);
        const ProgressSnapshot& s = feed.write(block * 1024, kImage, 3000 + 100 * static_cast<int>(block));
        EXPECT_STREQ(s.pass, "written");
        EXPECT_EQ(s.bytes_done, block * 1024);
        EXPECT_EQ(s.bytes_total, kImage);
        EXPECT_EQ(s.status, "Writing firmware...");
        // The pass's first report, at 3100 ms, already holds one block. Block 2 is only 0.1 s
        // later; at block 3 there are 2048 bytes over 0.2 s, or 10240 bytes per second.
        if (block < 3) {
            EXPECT_FALSE(s.bytes_per_second);
        } else {
            ASSERT_TRUE(s.bytes_per_second);
            EXPECT_NEAR(*s.bytes_per_second, 10240.0, 1e-6);
        }
        // The estimate starts a block earlier than the rate because it measures from the erase's
        // end at 3000 ms, so block 2 already spans 0.2 s.
        if (block < 2) {
            EXPECT_FALSE(s.seconds_left);
            continue;
        }
        ASSERT_TRUE(s.seconds_left);
        // At block 2 this is 3.3 s of writing, 7 s of verifying (35 blocks at 0.2 s) and 3 s of
        // restart, 13.3 s in all.
        EXPECT_NEAR(*s.seconds_left, 0.1 * static_cast<double>(35 - block) + 7.0 + 3.0, 1e-6);
        EXPECT_LT(*s.seconds_left, last_left);
        last_left = *s.seconds_left;
    }
    EXPECT_NEAR(last_left, 10.0, 1e-6);

    // "Write complete" belongs to the write, whose last report counted every byte.
    const ProgressSnapshot& written =
        feed.flash(0.6f, "Write complete", {Stage::Writing, kImage, kImage}, 6500);
    EXPECT_STREQ(written.pass, "written");
    EXPECT_EQ(written.bytes_done, kImage);
    EXPECT_EQ(written.bytes_total, kImage);
    ASSERT_TRUE(written.seconds_left);
    // Ending the write changes nothing: no bytes remain, and the 7 s and 3 s are still to come.
    EXPECT_NEAR(*written.seconds_left, 10.0, 1e-6);

    for (std::uint64_t block = 1; block <= 35; ++block) {
        SCOPED_TRACE(block);
        const ProgressSnapshot& s = feed.verify(block * 1024, kImage, 6500 + 50 * static_cast<int>(block));
        EXPECT_STREQ(s.pass, "verified");
        EXPECT_EQ(s.bytes_done, block * 1024);
        EXPECT_EQ(s.bytes_total, kImage);
        // The write's rate does not carry over into the verify; its cost does
        // until the verify's own is measurable.
        ASSERT_TRUE(s.seconds_left);
        // Block 3 is 0.15 s into the verify and still uses the borrowed cost: 0.2 * 32 + 3 = 9.4
        // s. Block 4 reaches 0.2 s and the verify's own cost takes over: 0.05 * 31 + 3 = 4.55 s.
        EXPECT_NEAR(*s.seconds_left, (block < 4 ? 0.2 : 0.05) * static_cast<double>(35 - block) + 3.0, 1e-6);
        // Counted from the verify's first report at 6550 ms, block 5 is the first to span 0.2 s:
        // 4096 bytes, or 20480 per second.
        if (block < 5) {
            EXPECT_FALSE(s.bytes_per_second);
        } else {
            ASSERT_TRUE(s.bytes_per_second);
            EXPECT_NEAR(*s.bytes_per_second, 20480.0, 1e-6);
        }
    }

    const ProgressSnapshot& verified =
        feed.flash(0.95f, "Verify complete", {Stage::Verifying, kImage, kImage}, 8250);
    EXPECT_STREQ(verified.pass, "verified");
    EXPECT_EQ(verified.bytes_done, kImage);
    EXPECT_EQ(verified.seconds_left, 3.0);

    for (const Step& step : std::vector<Step>{
             {0.95f, "Resetting device...", no_bytes(Stage::Resetting), 8250},
             {1.0f, "Reset sent", no_bytes(Stage::Resetting), 8300},
         }) {
        SCOPED_TRACE(step.status);
        const ProgressSnapshot& s = feed.flash(step.fraction, step.status, step.stage, step.ms);
        expect_no_bytes(s);
        // The restart estimate holds still through the reset and the wait, and only the final
        // stage brings it to 0.
        EXPECT_EQ(s.seconds_left, 3.0);
    }
    const ProgressSnapshot& restarting =
        feed.at(0.97f, "Waiting for the device to restart...", no_bytes(Stage::WaitingForRestart), 8300);
    expect_no_bytes(restarting);
    EXPECT_EQ(restarting.seconds_left, 3.0);

    const ProgressSnapshot& done = feed.at(1.0f, "Firmware update complete.", no_bytes(Stage::Done), 10000);
    expect_no_bytes(done);
    EXPECT_EQ(done.fraction, 1.0f);
    EXPECT_EQ(done.seconds_left, 0.0);
}

TEST(CliProgressTracker, FollowsARead)
{
    // 20 requests of 1000 bytes, one per 100 ms, and no erase before them.
    constexpr std::uint64_t kMemory = 20000;
    Feed feed;
    for (const Step& step : std::vector<Step>{
             {0.02f, "Entering bootloader...", no_bytes(Stage::EnteringBootloader), 0},
             {0.05f, "Waiting for bootloader device...", no_bytes(Stage::WaitingForBootloader), 500},
             {whole(0.0f), "Querying device...", no_bytes(Stage::Querying), 1500},
             {whole(0.05f), "Device identified", no_bytes(Stage::Querying), 1600},
         }) {
        SCOPED_TRACE(step.status);
        const ProgressSnapshot& s = feed.at(step.fraction, step.status, step.stage, step.ms);
        expect_no_bytes(s);
        EXPECT_FALSE(s.seconds_left);
    }

    // The read's cost counts from the query's end: 0.1 s a request; the
    // restart 1.5 times the 1.5 s of the switch into the bootloader.
    for (std::uint64_t block = 1; block <= 20; ++block) {
        SCOPED_TRACE(block);
        const ProgressSnapshot& s =
            feed.at(read_fraction(block * 1000, kMemory), "Reading memory...",
                    {Stage::Reading, block * 1000, kMemory}, 1600 + 100 * static_cast<int>(block));
        EXPECT_STREQ(s.pass, "read");
        EXPECT_EQ(s.bytes_done, block * 1000);
        EXPECT_EQ(s.bytes_total, kMemory);
        // Two requests after the query's end at 1600 ms make the 0.2 s that the estimate needs.
        // The rate starts from the first request's report and so needs a third.
        if (block < 2) {
            EXPECT_FALSE(s.seconds_left);
        } else {
            ASSERT_TRUE(s.seconds_left);
            EXPECT_NEAR(*s.seconds_left, 0.1 * static_cast<double>(20 - block) + 2.25, 1e-6);
        }
        if (block < 3) {
            EXPECT_FALSE(s.bytes_per_second);
            continue;
        }
        ASSERT_TRUE(s.bytes_per_second);
        EXPECT_NEAR(*s.bytes_per_second, 10000.0, 1e-6);
        // Ties tracker and drawing together: 10000 of 20000 bytes gives 9.8/19.5 KB, the flash
        // fraction of 0.5 stays 50% of the whole, and 1.0 + 2.25 = 3.25 s rounds up to 0:04.
        if (block == 10) {
            EXPECT_TRUE(
                render_progress_bar(s, 200, false).ends_with("]  50%   9.8/19.5 KB  9.8 KB/s  0:04 left"))
                << render_progress_bar(s, 200, false);
        }
    }

    const ProgressSnapshot& read =
        feed.flash(0.95f, "Read complete", {Stage::Reading, kMemory, kMemory}, 3600);
    EXPECT_STREQ(read.pass, "read");
    EXPECT_EQ(read.bytes_done, kMemory);
    EXPECT_EQ(read.seconds_left, 2.25);
    expect_no_bytes(feed.flash(0.95f, "Resetting device...", no_bytes(Stage::Resetting), 3600));
}

// The time left is what the stages to come cost: a data stage's rest at its
// own cost per byte, measured from the report before its first (once 0.2 s
// long or ended); the verify after a write at twice the write's until its
// own is known; the restart at 1.5 times the switch into the bootloader
// ("BL" until the query), or 1.5 s without one. Before the data: none.
TEST(CliProgressTracker, TimeLeftAddsTheStagesToCome)
{
    const std::vector<Step> entry = {
        {0.02f, "Entering bootloader...", no_bytes(Stage::EnteringBootloader), 0},
        {0.05f, "Waiting for bootloader device...", no_bytes(Stage::WaitingForBootloader), 10},
        {0.05f, "Querying device...", no_bytes(Stage::Querying), 800},
        {0.095f, "Device identified", no_bytes(Stage::Querying), 1000},
    };
    // The switch lasts from the first report to the query at 800 ms; the query's own 200 ms do not
    // count.
    const double kRestart = 0.8 * 1.5;
    const Step erasing = {0.095f, "Erasing flash...", no_bytes(Stage::Erasing), 1000};
    const Step erased = {0.185f, "Erase complete", no_bytes(Stage::Erasing), 2000};
    const Step written = {0.59f, "Write complete", {Stage::Writing, 1000, 1000}, 3000};
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the entry, unless `in_bootloader`
        std::optional<double> left;
        // Skips the entry steps, so the tracker never sees a switch into the bootloader and must
        // use its fixed restart time.
        bool in_bootloader = false;
    };
    // Worked example: 500 of 1000 bytes written in the 1 s since the erase cost 0.002 s each,
    // giving 1 s to write, 4 s to verify and 1.2 s to restart, 6.2 s in all. An ended write counts
    // even at 0.1 s, since its whole cost is known. The restart wait is reported 6 s after the
    // write and still gives 1.2 s: time spent waiting is not subtracted.
    const std::vector<Case> cases = {
        {"while erasing", {erasing}, {}},
        {"after the erase", {erasing, erased}, {}},
        {"a write too short to measure",
         {erasing, erased, {0.2f, "Writing firmware...", {Stage::Writing, 100, 1000}, 2150}},
         {}},
        {"a write: its rest, a verify at twice its cost, the restart",
         {erasing, erased, {0.39f, "Writing firmware...", {Stage::Writing, 500, 1000}, 3000}},
         500 * 0.002 + 1000 * 0.004 + kRestart},
        {"an ended write, however short",
         {erasing, erased, {0.59f, "Write complete", {Stage::Writing, 1000, 1000}, 2100}},
         1000 * 0.0002 + kRestart},
        {"a verify too short to measure goes at twice the write's cost",
         {erasing, erased, written, {0.63f, "Verifying...", {Stage::Verifying, 100, 1000}, 3100}},
         900 * 0.002 + kRestart},
        {"a verify at its own cost",
         {erasing, erased, written, {0.77f, "Verifying...", {Stage::Verifying, 500, 1000}, 3250}},
         500 * 0.0005 + kRestart},
        {"a comparison",
         {{0.5f, "Comparing...", {Stage::Verifying, 500, 1000}, 2000}},
         500 * 0.002 + kRestart},
        {"a read-back",
         {{0.5f, "Reading memory...", {Stage::Reading, 250, 1000}, 1500}},
         750 * 0.002 + kRestart},
        {"a read-back on a board already in its bootloader",
         {{0.05f, "Querying device...", no_bytes(Stage::Querying), 0},
          {0.095f, "Device identified", no_bytes(Stage::Querying), 0},
          {0.5f, "Reading memory...", {Stage::Reading, 250, 1000}, 500}},
         750 * 0.002 + 1.5,
         true},
        {"resetting",
         {erasing, erased, written, {0.95f, "Resetting device...", no_bytes(Stage::Resetting), 3000}},
         kRestart},
        {"the restart wait",
         {erasing,
          erased,
          written,
          {0.97f, "Waiting for the device to restart...", no_bytes(Stage::WaitingForRestart), 9000}},
         kRestart},
        {"done", {{1.0f, "Firmware update complete.", no_bytes(Stage::Done), 9000}}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tracker for each case, or costs measured in one would leak into the next.
        Feed feed;
        if (!c.in_bootloader) {
            for (const Step& step : entry)
                feed.at(step.fraction, step.status, step.stage, step.ms);
        }
        for (const Step& step : c.steps)
            feed.at(step.fraction, step.status, step.stage, step.ms);
        const auto& left = feed.tracker.snapshot().seconds_left;
        // Must stop the test on a mismatch, because the code below reads *c.left whenever the
        // tracker has a value.
        ASSERT_EQ(left.has_value(), c.left.has_value());
        if (left) {
            EXPECT_NEAR(*left, *c.left, 1e-9);
        }
    }
}

// The bytes are the stage's, whatever the fraction and the text say: exact
// for any total, also where no float fraction could tell two counts apart.
TEST(CliProgressTracker, BytesComeFromTheStage)
{
    // At this size one byte moves a write's fraction by 0.405 / 2^24, less than the 2^-24 between
    // neighbouring floats above 0.5, so a count worked back from the fraction could not be exact.
    constexpr std::uint64_t kBig = std::uint64_t{1} << 24;
    struct Case {
        const char* name;
        float fraction;
        const char* status;
        StageReport stage;
        const char* pass;  // null: no bytes shown
    };
    // Text and fraction contradict the stage in most rows; whichever source the tracker used for
    // the pass and its bytes would show in the result.
    const std::vector<Case> cases = {
        {"a write under the verify's text and fraction",
         verify_fraction(900, 1000),
         "Verifying...",
         {Stage::Writing, 300, 1000},
         "written"},
        {"a verify under the write's",
         write_fraction(300, 1000),
         "Writing firmware...",
         {Stage::Verifying, 900, 1000},
         "verified"},
        {"a read-back under the erase's", whole(0.15f), "Erase complete", {Stage::Reading, 56, 180}, "read"},
        {"one byte short of 16 MB at the end's fraction",
         write_fraction(kBig, kBig),
         "Writing firmware...",
         {Stage::Writing, kBig - 1, kBig},
         "written"},
        {"one byte of 16 MB at the start's fraction",
         verify_fraction(0, kBig),
         "Verifying...",
         {Stage::Verifying, 1, kBig},
         "verified"},
        {"no fraction", kNaN, "Verifying...", {Stage::Verifying, 700, 1000}, "verified"},
        {"an empty image", write_fraction(0, 1), "Write complete", {Stage::Writing, 0, 0}, "written"},
        {"a write's text and fraction while erasing", write_fraction(500, 1000), "Writing firmware...",
         no_bytes(Stage::Erasing), nullptr},
        {"a verify's while resetting", verify_fraction(1000, 1000), "Verifying...",
         no_bytes(Stage::Resetting), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressTracker tracker;
        // A single report at time zero is enough: pass and bytes need no history, unlike the rate
        // and the time left.
        tracker.update(c.fraction, c.status, c.stage, {});
        const ProgressSnapshot& s = tracker.snapshot();
        if (c.pass != nullptr) {
            EXPECT_STREQ(s.pass, c.pass);
        } else {
            EXPECT_EQ(s.pass, nullptr);
        }
        // Also covers the rows without a pass, whose stages carry 0 of 0.
        EXPECT_EQ(s.bytes_done, c.stage.done);
        EXPECT_EQ(s.bytes_total, c.stage.total);
        EXPECT_EQ(s.status, c.status);
    }
}

// Any stage without bytes ends the pass: its bytes and rate go, and a pass
// after it measures its rate afresh.
TEST(CliProgressTracker, AStageWithoutBytesClearsThePass)
{
    for (const Stage stage : {Stage::EnteringBootloader, Stage::WaitingForBootloader, Stage::Querying,
                              Stage::Erasing, Stage::Resetting, Stage::WaitingForRestart, Stage::Done}) {
        SCOPED_TRACE(stage_name(stage));
        Feed feed;
        feed.write(500, 1000, 0);
        // Makes sure there was a rate to lose, 500 bytes in 0.5 s; otherwise the last check of
        // this test could pass without proving anything.
        ASSERT_TRUE(feed.write(1000, 1000, 500).bytes_per_second);
        expect_no_bytes(feed.at(0.7f, "Between", no_bytes(stage), 600));
        // The same stage and counts as before the gap. Had the old start survived, 500 bytes over
        // 0.7 s would give a rate; a new pass with one report has none.
        const ProgressSnapshot& again = feed.write(1000, 1000, 700);
        EXPECT_STREQ(again.pass, "written");
        EXPECT_EQ(again.bytes_done, 1000u);
        EXPECT_EQ(again.bytes_total, 1000u);
        EXPECT_FALSE(again.bytes_per_second) << "measured over the pass before";
    }
}

TEST(CliProgressTracker, RateIsOfThePassSoFar)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, int>> reports;  // bytes written, ms
        std::optional<double> rate;
    };
    // The rate is the average since the pass's first report, less the bytes that report already
    // held: (7500 - 2500) / 1 s = 5000. A stall therefore lowers it gradually, here from 10000 to
    // 3333, and does not drop it to 0. Without any bytes gained there is no rate at all, not a
    // rate of 0.
    const std::vector<Case> cases = {
        {"too soon", {{0, 0}, {5000, 150}}, {}},
        {"no bytes yet", {{0, 0}, {0, 1000}}, {}},
        {"from the first report", {{0, 0}, {5000, 500}}, 10000.0},
        {"first report counted a block already", {{2500, 0}, {7500, 1000}}, 5000.0},
        {"stalled", {{0, 0}, {5000, 500}, {5000, 1500}}, 5000.0 / 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.flash(0.15f, "Erase complete", no_bytes(Stage::Erasing), 0);
        for (const auto& [done, ms] : c.reports)
            feed.write(done, 10000, ms);
        const auto& rate = feed.tracker.snapshot().bytes_per_second;
        ASSERT_EQ(rate.has_value(), c.rate.has_value());
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-6);
        }
    }
}

TEST(CliProgressTracker, TinyImages)
{
    // One byte is the smallest pass with a rate: 1 byte in 0.5 s gives 2, then 1 byte in 0.25 s
    // gives 4. These times are exact in binary, so the rates can be compared for equality.
    Feed one;
    one.flash(0.15f, "Erase complete", no_bytes(Stage::Erasing), 0);
    EXPECT_EQ(one.write(0, 1, 0).bytes_done, 0u);
    const ProgressSnapshot& written = one.write(1, 1, 500);
    EXPECT_EQ(written.bytes_done, 1u);
    EXPECT_EQ(written.bytes_per_second, 2.0);
    // Opens the verify with a count of 0 at 500 ms, which starts its own measurement and leaves
    // the write's behind.
    EXPECT_EQ(one.verify(0, 1, 500).bytes_done, 0u);
    const ProgressSnapshot& verified = one.verify(1, 1, 750);
    EXPECT_EQ(verified.bytes_done, 1u);
    EXPECT_EQ(verified.bytes_per_second, 4.0);

    // Nothing to count: no rate ever, and a pass of 0 of 0 bytes is harmless.
    Feed none;
    none.flash(0.15f, "Erase complete", no_bytes(Stage::Erasing), 0);
    // Time passes while no byte does, so any cost or rate per byte would divide by 0; the NaN row
    // adds a fraction that says nothing either.
    for (const Step& step : std::vector<Step>{
             {whole(0.15f), "Writing firmware...", {Stage::Writing, 0, 0}, 0},
             {kNaN, "Writing firmware...", {Stage::Writing, 0, 0}, 300},
             {whole(0.6f), "Write complete", {Stage::Writing, 0, 0}, 600},
             {whole(0.6f), "Verifying...", {Stage::Verifying, 0, 0}, 600},
             {whole(0.95f), "Verify complete", {Stage::Verifying, 0, 0}, 900},
         }) {
        SCOPED_TRACE(step.ms);
        const ProgressSnapshot& s = none.at(step.fraction, step.status, step.stage, step.ms);
        // The pass is still named at 0 of 0 bytes: the stage decides that, not the size of the
        // total.
        EXPECT_NE(s.pass, nullptr);
        EXPECT_EQ(s.bytes_done, 0u);
        EXPECT_EQ(s.bytes_total, 0u);
        EXPECT_FALSE(s.bytes_per_second);
        // An estimate may be missing here, but one that is given must be a number that can be
        // shown as a time.
        if (s.seconds_left) {
            EXPECT_TRUE(std::isfinite(*s.seconds_left));
        }
    }
    EXPECT_TRUE(none.tracker.snapshot().seconds_left);
}

TEST(CliProgressTracker, ClampsFractions)
{
    struct Case {
        const char* name;
        float fraction;
        const char* status;
        StageReport stage;
        float shown;
    };
    // Clamping is to 0..1 alone, never to a stage's own range: 0.1 during a write stays 0.1
    // although the write starts at 0.185. The literal 1.0000001f does not round to 1 but to the
    // next float above it, so that row really tests the upper limit.
    const std::vector<Case> cases = {
        {"below 0", -0.5f, "Querying device...", no_bytes(Stage::Querying), 0.0f},
        {"above 1", 1.5f, "Firmware update complete.", no_bytes(Stage::Done), 1.0f},
        {"a hair above 1", 1.0000001f, "Firmware update complete.", no_bytes(Stage::Done), 1.0f},
        {"minus infinity", -kInf, "Querying device...", no_bytes(Stage::Querying), 0.0f},
        {"infinity", kInf, "Querying device...", no_bytes(Stage::Querying), 1.0f},
        {"NaN", kNaN, "Querying device...", no_bytes(Stage::Querying), 0.0f},
        {"inside", 0.5f, "Querying device...", no_bytes(Stage::Querying), 0.5f},
        {"before the write's range", 0.1f, "Writing firmware...", {Stage::Writing, 0, 1000}, 0.1f},
        {"past the write's range", 0.7f, "Writing firmware...", {Stage::Writing, 1000, 1000}, 0.7f},
        {"past the verify's range", 1.2f, "Verifying...", {Stage::Verifying, 1000, 1000}, 1.0f},
        {"NaN while verifying", kNaN, "Verifying...", {Stage::Verifying, 400, 1000}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressTracker tracker;
        tracker.update(c.fraction, c.status, c.stage, {});
        EXPECT_EQ(tracker.snapshot().fraction, c.shown);
        // The clamp leaves the stage's bytes alone.
        EXPECT_EQ(tracker.snapshot().bytes_done, c.stage.done);
    }
}

}  // namespace
}  // namespace orv::cli
