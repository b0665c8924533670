#include "app/cli/progress_bar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orv::cli {
namespace {

using std::chrono::milliseconds;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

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
    s.fraction = 0.42f;
    s.status = "Writing firmware...";
    s.pass = "written";
    s.bytes_done = 14540;
    s.bytes_total = 35840;
    s.bytes_per_second = 3174.0;
    s.seconds_left = 6.2;
    return s;
}

// The whole update's fraction for the flash procedure's f, in the workflow's float steps.
float whole(float flash)
{
    const float scaled = flash * 0.9f;
    return scaled + 0.05f;
}

float write_fraction(std::uint64_t done, std::uint64_t total)
{
    return whole(0.15f + 0.45f * static_cast<float>(done) / static_cast<float>(total));
}

float verify_fraction(std::uint64_t done, std::uint64_t total)
{
    return whole(0.6f + 0.35f * static_cast<float>(done) / static_cast<float>(total));
}

TEST(CliProgressBar, DropsDetailsAsTheTerminalNarrows)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "Writing firmware... " + bar(57, 80) + "  42%  14.2/35.0 KB  3.1 KB/s  0:07 left"},
        {80, "Writing firmware... [#######----------]  42%  14.2/35.0 KB  3.1 KB/s  0:07 left"},
        {75, "Writing firmware... [#########--------------]  42%  14.2/35.0 KB  3.1 KB/s"},
        {70, "Writing firmware... [#######-----------]  42%  14.2/35.0 KB  3.1 KB/s"},
        {60, "Writing firmware... [#######-----------]  42%  14.2/35.0 KB"},
        {50, "Writing firmware... [#########-------------]  42%"},
        {40, "Writing firmware... [#####-------]  42%"},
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
        EXPECT_LE(static_cast<int>(line.size()), std::max(width - 1, 0));
    }
}

TEST(CliProgressBar, ColourOnlyAddsEscapes)
{
    for (const int width : {200, 80, 60, 40, 25, 12, 5, 1, 0}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(strip_sgr(render_progress_bar(mid_write(), width, true)),
                  render_progress_bar(mid_write(), width, false));
    }
    const std::string line = render_progress_bar(mid_write(), 80, true);
    EXPECT_NE(line.find("[\x1b[32m#######\x1b[0m----------]"), std::string::npos) << line;
    EXPECT_NE(line.find(" \x1b[1m42%\x1b[0m  "), std::string::npos) << line;
}

TEST(CliProgressBar, PercentageAndBarTruncateButAbsorbFloatNoise)
{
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
        EXPECT_EQ(render_progress_bar(s, 18, false), expected);
    }
}

TEST(CliProgressBar, DetailsInTheirUnits)
{
    struct Case {
        const char* name;
        const char* pass;
        std::uint64_t done;
        std::uint64_t total;
        std::optional<double> rate;
        std::optional<double> left;
        const char* tail;
    };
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
        const std::string line = render_progress_bar(s, 200, false);
        EXPECT_TRUE(line.ends_with(c.tail)) << line;
    }
}

TEST(CliProgressBar, StatusCannotBreakTheColumnCount)
{
    ProgressSnapshot s = mid_write();
    s.status = "\xc3\x89"
               "criture\t\x1b[31m!";
    EXPECT_EQ(render_progress_bar(s, 40, false), "??criture??[31m! [######---------]  42%");
}

TEST(CliProgressBar, FitsEveryWidth)
{
    ProgressSnapshot long_status = mid_write();
    long_status.status = std::string(150, 'x') + " Waiting for the device to restart...";
    ProgressSnapshot no_status = mid_write();
    no_status.status.clear();
    ProgressSnapshot big = mid_write();
    big.fraction = 1.0f;
    big.bytes_done = big.bytes_total = 123456789;
    big.bytes_per_second = 98765432.1;
    big.seconds_left = 4000.0;
    ProgressSnapshot odd = mid_write();
    odd.status = "\xe2\x9c\x93 \x07 done";

    for (const ProgressSnapshot& s : {mid_write(), long_status, no_status, big, odd}) {
        SCOPED_TRACE(s.status);
        for (int width = -2; width <= 230; ++width) {
            SCOPED_TRACE(width);
            const std::string plain = render_progress_bar(s, width, false);
            EXPECT_LE(static_cast<int>(plain.size()), std::max(width - 1, 0));
            for (const char c : plain)
                EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
            EXPECT_EQ(strip_sgr(render_progress_bar(s, width, true)), plain);
        }
    }
}

// A tracker fed the workflow's reports as fractions of the flash procedure.
class Feed {
public:
    explicit Feed(std::uint64_t image_bytes) : image_bytes(image_bytes), tracker(image_bytes) {}

    const ProgressSnapshot& flash(float f, const char* status, int ms) { return at(whole(f), status, ms); }
    const ProgressSnapshot& write(std::uint64_t done, int ms)
    {
        return at(write_fraction(done, image_bytes), "Writing firmware...", ms);
    }
    const ProgressSnapshot& verify(std::uint64_t done, int ms)
    {
        return at(verify_fraction(done, image_bytes), "Verifying...", ms);
    }
    const ProgressSnapshot& at(float fraction, const char* status, int ms)
    {
        tracker.update(fraction, status, milliseconds(ms));
        return tracker.snapshot();
    }

    std::uint64_t image_bytes;
    ProgressTracker tracker;
};

void expect_between_passes(const ProgressSnapshot& s)
{
    EXPECT_EQ(s.pass, nullptr);
    EXPECT_EQ(s.bytes_done, 0u);
    EXPECT_FALSE(s.bytes_per_second);
}

TEST(CliProgressTracker, FollowsAWholeUpdate)
{
    // 35 blocks of 1 KB: written at one block per 100 ms, verified at one per 50 ms.
    constexpr std::uint64_t kImage = 35 * 1024;
    Feed feed(kImage);

    for (const auto& [fraction, status, ms] : std::vector<std::tuple<float, const char*, int>>{
             {0.02f, "Entering bootloader...", 0},
             {0.05f, "Waiting for bootloader device...", 500},
             {whole(0.0f), "Querying device...", 2000},
             {whole(0.05f), "Device identified", 2100},
             {whole(0.05f), "Erasing flash...", 2100},
             {whole(0.15f), "Erase complete", 3000},
         }) {
        SCOPED_TRACE(status);
        const ProgressSnapshot& s = feed.at(fraction, status, ms);
        EXPECT_EQ(s.fraction, fraction);
        EXPECT_EQ(s.status, status);
        EXPECT_EQ(s.bytes_total, kImage);
        expect_between_passes(s);
        EXPECT_FALSE(s.seconds_left);
    }

    // The write moves the update on by 0.9 * 0.45 in 3.5 s; the estimate
    // assumes the rest of the update goes at that pace.
    const double pace = 0.9 * 0.45 / 3.5;
    double last_left = std::numeric_limits<double>::infinity();
    for (std::uint64_t block = 0; block <= 35; ++block) {
        SCOPED_TRACE(block);
        const ProgressSnapshot& s = feed.write(block * 1024, 3000 + 100 * static_cast<int>(block));
        EXPECT_STREQ(s.pass, "written");
        EXPECT_EQ(s.bytes_done, block * 1024);
        EXPECT_EQ(s.status, "Writing firmware...");
        if (block < 2) {
            EXPECT_FALSE(s.bytes_per_second);
            EXPECT_FALSE(s.seconds_left);
            continue;
        }
        ASSERT_TRUE(s.bytes_per_second);
        EXPECT_NEAR(*s.bytes_per_second, 10240.0, 1e-6);
        ASSERT_TRUE(s.seconds_left);
        EXPECT_NEAR(*s.seconds_left, (1.0 - s.fraction) / pace, 1e-3);
        EXPECT_LT(*s.seconds_left, last_left);
        last_left = *s.seconds_left;
    }
    EXPECT_NEAR(last_left, 0.41 / pace, 1e-3);

    const ProgressSnapshot& written = feed.flash(0.6f, "Write complete", 6500);
    expect_between_passes(written);
    ASSERT_TRUE(written.seconds_left);
    EXPECT_NEAR(*written.seconds_left, last_left, 1e-3);

    for (std::uint64_t block = 0; block <= 35; ++block) {
        SCOPED_TRACE(block);
        const ProgressSnapshot& s = feed.verify(block * 1024, 6500 + 50 * static_cast<int>(block));
        EXPECT_STREQ(s.pass, "verified");
        EXPECT_EQ(s.bytes_done, block * 1024);
        // The write's rate does not carry over into the verify.
        if (block < 4) {
            EXPECT_FALSE(s.bytes_per_second);
        } else {
            ASSERT_TRUE(s.bytes_per_second);
            EXPECT_NEAR(*s.bytes_per_second, 20480.0, 1e-6);
        }
        ASSERT_TRUE(s.seconds_left);
        if (block > 0) {
            EXPECT_LT(*s.seconds_left, last_left);
        }
        last_left = *s.seconds_left;
    }
    // 0.72 of the update in 5.25 s since the erase; 0.095 left.
    EXPECT_NEAR(last_left, 5.25 * 0.095 / 0.72, 1e-3);

    for (const auto& [f, status, ms] : std::vector<std::tuple<float, const char*, int>>{
             {0.95f, "Verify complete", 8250},
             {0.95f, "Resetting device...", 8250},
             {1.0f, "Reset sent", 8300},
         }) {
        SCOPED_TRACE(status);
        const ProgressSnapshot& s = feed.flash(f, status, ms);
        expect_between_passes(s);
        ASSERT_TRUE(s.seconds_left);
        EXPECT_GT(*s.seconds_left, 0.0);
    }
    expect_between_passes(feed.at(0.97f, "Waiting for the device to restart...", 8300));

    const ProgressSnapshot& done = feed.at(1.0f, "Firmware update complete.", 10000);
    expect_between_passes(done);
    EXPECT_EQ(done.fraction, 1.0f);
    EXPECT_EQ(done.seconds_left, 0.0);
}

TEST(CliProgressTracker, EndsOfAPassAreExactBytes)
{
    // The flash procedure's fraction, however its float steps are ordered.
    using Formula = float (*)(float start, float width, std::uint64_t done, std::uint64_t total);
    const std::vector<std::pair<const char*, Formula>> formulas = {
        {"width * (done / total)",
         [](float start, float width, std::uint64_t done, std::uint64_t total) {
             return start + width * (static_cast<float>(done) / static_cast<float>(total));
         }},
        {"width * done / total",
         [](float start, float width, std::uint64_t done, std::uint64_t total) {
             return start + width * static_cast<float>(done) / static_cast<float>(total);
         }},
        {"in double",
         [](float start, float width, std::uint64_t done, std::uint64_t total) {
             return static_cast<float>(
                 double{start} + double{width} * static_cast<double>(done) / static_cast<double>(total));
         }},
    };
    struct Pass {
        const char* status;
        float start;
        float width;
    };
    const Pass passes[] = {{"Writing firmware...", 0.15f, 0.45f}, {"Verifying...", 0.6f, 0.35f}};

    for (const std::uint64_t total : {1u, 2u, 3u, 7u, 1000u, 4096u, 35840u, 65535u, 65537u, 131071u, 262144u,
                                      1000003u, 4194304u, 8000000u, 16777216u}) {
        for (const auto& [formula_name, formula] : formulas) {
            for (const Pass& pass : passes) {
                SCOPED_TRACE(testing::Message()
                             << total << " bytes, " << formula_name << ", " << pass.status);
                ProgressTracker tracker(total);
                auto bytes_at = [&](std::uint64_t done) {
                    tracker.update(whole(formula(pass.start, pass.width, done, total)), pass.status, {});
                    return tracker.snapshot().bytes_done;
                };
                EXPECT_EQ(bytes_at(0), 0u);
                EXPECT_EQ(bytes_at(total), total);
                EXPECT_NEAR(static_cast<double>(bytes_at(total / 2)), static_cast<double>(total / 2),
                            1.0 + static_cast<double>(total) * 1e-6);
                if (total <= 65537) {
                    EXPECT_EQ(bytes_at(total - 1), total - 1);
                }
            }
        }
    }
}

TEST(CliProgressTracker, RateIsOfThePassSoFar)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, int>> reports;  // bytes written, ms
        std::optional<double> rate;
    };
    const std::vector<Case> cases = {
        {"too soon", {{0, 0}, {5000, 150}}, {}},
        {"no bytes yet", {{0, 0}, {0, 1000}}, {}},
        {"from the first report", {{0, 0}, {5000, 500}}, 10000.0},
        {"first report counted a block already", {{2500, 0}, {7500, 1000}}, 5000.0},
        {"stalled", {{0, 0}, {5000, 500}, {5000, 1500}}, 5000.0 / 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed(10000);
        feed.flash(0.15f, "Erase complete", 0);
        for (const auto& [done, ms] : c.reports)
            feed.write(done, ms);
        const auto& rate = feed.tracker.snapshot().bytes_per_second;
        ASSERT_EQ(rate.has_value(), c.rate.has_value());
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-6);
        }
    }
}

TEST(CliProgressTracker, TinyImages)
{
    Feed one(1);
    one.flash(0.15f, "Erase complete", 0);
    EXPECT_EQ(one.write(0, 0).bytes_done, 0u);
    const ProgressSnapshot& written = one.write(1, 500);
    EXPECT_EQ(written.bytes_done, 1u);
    EXPECT_EQ(written.bytes_per_second, 2.0);
    EXPECT_EQ(one.verify(0, 500).bytes_done, 0u);
    const ProgressSnapshot& verified = one.verify(1, 750);
    EXPECT_EQ(verified.bytes_done, 1u);
    EXPECT_EQ(verified.bytes_per_second, 4.0);

    // Nothing to count: no rate ever, and a 0/0 from the flash procedure is harmless.
    Feed none(0);
    none.flash(0.15f, "Erase complete", 0);
    for (const auto& [fraction, status, ms] : std::vector<std::tuple<float, const char*, int>>{
             {whole(0.15f), "Writing firmware...", 0},
             {kNaN, "Writing firmware...", 300},
             {whole(0.6f), "Writing firmware...", 600},
             {whole(0.6f), "Verifying...", 600},
             {whole(0.95f), "Verifying...", 900},
         }) {
        SCOPED_TRACE(ms);
        const ProgressSnapshot& s = none.at(fraction, status, ms);
        EXPECT_NE(s.pass, nullptr);
        EXPECT_EQ(s.bytes_done, 0u);
        EXPECT_FALSE(s.bytes_per_second);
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
        float shown;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"below 0", -0.5f, "Querying device...", 0.0f, 0},
        {"above 1", 1.5f, "Firmware update complete.", 1.0f, 0},
        {"a hair above 1", 1.0000001f, "Firmware update complete.", 1.0f, 0},
        {"minus infinity", -kInf, "Querying device...", 0.0f, 0},
        {"infinity", kInf, "Querying device...", 1.0f, 0},
        {"NaN", kNaN, "Querying device...", 0.0f, 0},
        {"inside", 0.5f, "Querying device...", 0.5f, 0},
        {"before the write's range", 0.1f, "Writing firmware...", 0.1f, 0},
        {"past the write's range", 0.7f, "Writing firmware...", 0.7f, 1000},
        {"past the verify's range", 1.2f, "Verifying...", 1.0f, 1000},
        {"NaN while verifying", kNaN, "Verifying...", 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressTracker tracker(1000);
        tracker.update(c.fraction, c.status, {});
        EXPECT_EQ(tracker.snapshot().fraction, c.shown);
        EXPECT_EQ(tracker.snapshot().bytes_done, c.bytes);
    }
}

}  // namespace
}  // namespace orv::cli
