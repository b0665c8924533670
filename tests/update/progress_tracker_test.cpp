// The time left of a run's progress against a whole update of the simulated
// board on its virtual clock: every estimate after a fifth of the update is
// compared with the time the update really took from then on.
#include "update/progress_tracker.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "sim/clock.hpp"
#include "sim/sim_fleet.hpp"
#include "update/board_session.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;

struct Report {
    float fraction;
    std::string status;
    StageReport stage;
    std::chrono::nanoseconds at;
};

struct Recorder {
    sim::SimFleet& fleet;
    StageReport stage;
    std::vector<Report> reports;
};

// The workflow's reports of one update as orv-update runs it, each with the
// stage told before it and the board's time.
std::vector<Report> simulated_update(const sim::BoardConfig& board)
{
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, 1, board);
    Recorder recorder{fleet, {}, {}};
    BoardSession session(fleet, SessionOptions{std::string("sim-1"), true, true});
    const RunReports reports{[](float fraction, const char* text, void* user) {
                                 auto& r = *static_cast<Recorder*>(user);
                                 r.reports.push_back({fraction, text, r.stage, r.fleet.now()});
                             },
                             nullptr, &recorder, [&](const StageReport& stage) { recorder.stage = stage; }};
    const std::string_view text = bundled_firmware();
    EXPECT_EQ(run_update(session, text.data(), text.size(), reports), UpdateResult::Ok);
    return recorder.reports;
}

TEST(ProgressTimeLeft, StaysWithinAQuarterOfTheTruthAfterAFifth)
{
    struct Case {
        const char* name;
        sim::BoardConfig board;
    };
    std::vector<Case> cases = {{"the simulated board as it comes", {}}};
    cases.push_back({"a slow bus", {}});
    cases.back().board.bootloader.frame_time = 3ms;
    cases.push_back({"a slow erase and slow switches", {}});
    cases.back().board.bootloader.erase_time = 4s;
    cases.back().board.bootloader_delay = 1600ms;
    cases.back().board.boot_delay = 2200ms;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Report> reports = simulated_update(c.board);
        ASSERT_GT(reports.size(), 100u);
        const auto end = reports.back().at;
        ProgressTracker tracker;
        std::size_t compared = 0;
        for (const Report& report : reports) {
            tracker.update(report.fraction, report.status, report.stage, report.at);
            const auto& left = tracker.snapshot().seconds_left;
            const double truth = std::chrono::duration<double>(end - report.at).count();
            SCOPED_TRACE(report.status + " at " + std::to_string(report.fraction) + ", "
                         + std::to_string(truth) + " s before the end");
            if (report.fraction < 0.2f) continue;
            // The write's cost is measurable well before a third of the update.
            if (report.fraction >= 0.33f) {
                ASSERT_TRUE(left);
            }
            if (!left) continue;
            EXPECT_LE(std::abs(*left - truth), 0.25 * truth) << "estimated " << *left << " s";
            ++compared;
        }
        EXPECT_GT(compared, reports.size() / 2);
        EXPECT_EQ(tracker.snapshot().seconds_left, 0.0);
    }
}

}  // namespace
}  // namespace orv
