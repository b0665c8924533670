// Whole updates through a session's event pauses on the simulated board and a
// virtual clock, with events whenever the board changes mode (and storms of events
// that concern no board): the waits end when the device arrives, off the
// 200 ms grid, with the workflow's attempt counts and nominal bounds intact.
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/update/fake_events.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/board_session.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using sim::Micros;

// Off the grid, so an early end is told apart from the next attempt.
constexpr Micros kBootloaderDelay = 937ms;
constexpr Micros kBootDelay = 1337ms;

enum class Stage { Bootloader, Restart };

struct Attempt {
    Micros at;
    bool found;
};

struct PauseRecord {
    Stage stage;
    Micros start;
    Micros end;
    std::optional<Micros> board_change;  // the board's next transition when the pause began
};

// What the workflow did, as seen from below the session: each attempt of the
// two waits and each pause, on the board's clock. An event pause shows as
// looks (the bootloader asked for, then the ports) between two attempts; a
// plain pause as a pause.
class WorkflowView final : public test::ForwardingDevices {
public:
    WorkflowView(DeviceAccess& inner, sim::SimBoard& board, DeviceEvents& events)
        : ForwardingDevices(inner), board_(board), events_(events)
    {
    }

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        if (!bootloader_attempts.empty()) {
            looking_ = true;
            if (!event_pause_start_) {
                event_pause_start_ = clock_now();
                event_pause_change_ = board_.next_change();
            }
        }
        return inner_.hid_device_present(vendor_id, product_id);
    }
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override
    {
        end_event_pause();
        auto transport = inner_.open_hid_transport(vendor_id, product_id);
        bootloader_attempts.push_back({clock_now(), transport != nullptr});
        stage_ = Stage::Bootloader;
        return transport;
    }
    std::vector<BoardPort> find_board_ports() override
    {
        auto ports = inner_.find_board_ports();
        if (looking_) {
            looking_ = false;
        } else if (!bootloader_attempts.empty()) {
            end_event_pause();
            restart_attempts.push_back({clock_now(), !ports.empty()});
            stage_ = Stage::Restart;
        }
        return ports;
    }
    std::unique_ptr<DeviceEvents> watch_events() override
    {
        return std::make_unique<test::EventsRef>(events_);
    }
    void pause(std::chrono::milliseconds duration) override
    {
        const Micros start = clock_now();
        const auto change = board_.next_change();
        inner_.pause(duration);
        pauses.push_back({stage_, start, clock_now(), change});
    }

    // The run has ended: so has its last pause.
    void finish() { end_event_pause(); }

    std::vector<Attempt> bootloader_attempts;
    std::vector<Attempt> restart_attempts;
    std::vector<PauseRecord> pauses;

private:
    Micros clock_now() const { return board_.clock().now(); }
    void end_event_pause()
    {
        if (event_pause_start_)
            pauses.push_back({stage_, *event_pause_start_, clock_now(), event_pause_change_});
        event_pause_start_.reset();
    }

    sim::SimBoard& board_;
    DeviceEvents& events_;
    Stage stage_ = Stage::Bootloader;
    bool looking_ = false;
    std::optional<Micros> event_pause_start_;
    std::optional<Micros> event_pause_change_;
};

struct Outcome {
    UpdateResult result;
    std::vector<Attempt> bootloader_attempts;
    std::vector<Attempt> restart_attempts;
    std::vector<PauseRecord> pauses;
};

// One update of the small image; through the session's event pauses unless `events` is
// false, with a storm of unrelated events every `storm` when given.
Outcome update(const sim::BoardFaults& faults, bool events, std::optional<Micros> storm = {})
{
    sim::VirtualClock clock;
    sim::BoardConfig config;
    config.bootloader_delay = kBootloaderDelay;
    config.boot_delay = kBootDelay;
    sim::SimBoard board(clock, config);
    board.set_faults(faults);
    sim::SimDevices devices(board);
    devices.set_recording(false);
    test::BoardEvents board_events(board, clock, storm);
    WorkflowView view(devices, board, board_events);
    BoardSession session(view, {.location = std::nullopt, .event_pauses = events});

    const std::string hex = test::make_hex(test::small_image());
    const UpdateResult result = run_update(session, hex.data(), hex.size(), {});
    view.finish();
    return {result, view.bootloader_attempts, view.restart_attempts, view.pauses};
}

// 200 ms, or up to a millisecond more: the events' waits take whole
// milliseconds, and the workflow's pauses begin between them.
bool nominal(const PauseRecord& pause)
{
    const Micros length = pause.end - pause.start;
    return length >= Micros(200ms) && length < Micros(201ms);
}

struct StormCase {
    const char* name;
    std::optional<Micros> storm;
};

void PrintTo(const StormCase& c, std::ostream* out) { *out << c.name; }

class ArrivingBoard : public ::testing::TestWithParam<StormCase> {};

TEST_P(ArrivingBoard, EachWaitEndsWhenItsDeviceArrivesWithTheAttemptCountsUnchanged)
{
    const Outcome polled = update({}, false);
    const Outcome evented = update({}, true, GetParam().storm);
    ASSERT_EQ(polled.result, UpdateResult::Ok);
    ASSERT_EQ(evented.result, UpdateResult::Ok);

    // The same attempts (6 and 8), whose last one finds the device.
    ASSERT_EQ(evented.bootloader_attempts.size(), polled.bootloader_attempts.size());
    ASSERT_EQ(evented.restart_attempts.size(), polled.restart_attempts.size());
    ASSERT_EQ(evented.bootloader_attempts.size(), 6u);
    ASSERT_EQ(evented.restart_attempts.size(), 8u);
    EXPECT_TRUE(evented.bootloader_attempts.back().found);
    EXPECT_TRUE(evented.restart_attempts.back().found);

    // Polled, the device is found on the grid; with events, at the moment
    // it arrives.
    const auto waited = [](const std::vector<Attempt>& attempts) {
        return attempts.back().at - attempts.front().at;
    };
    EXPECT_EQ(waited(polled.bootloader_attempts), Micros(1000ms));
    EXPECT_EQ(waited(evented.bootloader_attempts), kBootloaderDelay);
    EXPECT_EQ(waited(polled.restart_attempts), Micros(1400ms));
    EXPECT_EQ(waited(evented.restart_attempts), kBootDelay);

    // Every pause lasts its 200 ms unless the board's transition falls
    // within it: then it ends right there.
    ASSERT_EQ(evented.pauses.size(), 5u + 7u);
    for (const PauseRecord& pause : evented.pauses) {
        ASSERT_TRUE(pause.board_change.has_value()) << "the board is between modes during each wait";
        if (*pause.board_change <= pause.start + Micros(200ms)) {
            EXPECT_EQ(pause.end, *pause.board_change) << "pause from " << pause.start.count() << " us";
        } else {
            EXPECT_TRUE(nominal(pause))
                << "pause from " << pause.start.count() << " us to " << pause.end.count();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Events, ArrivingBoard,
                         ::testing::Values(StormCase{"OnlyTheBoards", std::nullopt},
                                           StormCase{"StormEveryMillisecond", Micros(1ms)},
                                           StormCase{"StormEvery13ms", Micros(13ms)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbsentCase {
    const char* name;
    sim::BoardFaults faults;
    std::optional<Micros> storm;
    UpdateResult result;
    Stage stage;        // the wait that runs out
    std::size_t tries;  // its attempts, all failed, each followed by a pause
    std::size_t early;  // pauses ended by the device's arrival
};

void PrintTo(const AbsentCase& c, std::ostream* out) { *out << c.name; }

class AbsentDevice : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(AbsentDevice, EventsThatNeverBringItDoNotShortenTheWait)
{
    const AbsentCase& c = GetParam();
    const Outcome polled = update(c.faults, false);
    const Outcome evented = update(c.faults, true, c.storm);
    ASSERT_EQ(polled.result, c.result);
    ASSERT_EQ(evented.result, c.result);

    const auto& attempts =
        c.stage == Stage::Bootloader ? evented.bootloader_attempts : evented.restart_attempts;
    const auto& polled_attempts =
        c.stage == Stage::Bootloader ? polled.bootloader_attempts : polled.restart_attempts;
    ASSERT_EQ(attempts.size(), c.tries);
    ASSERT_EQ(polled_attempts.size(), c.tries);
    for (const Attempt& attempt : attempts) {
        EXPECT_FALSE(attempt.found);
    }
    // A pause lasts its 200 ms, or ends at the board's transition within it.
    std::size_t pauses = 0;
    std::size_t early = 0;
    Micros waited{0};
    for (const PauseRecord& pause : evented.pauses) {
        if (pause.stage != c.stage) {
            continue;
        }
        ++pauses;
        waited += pause.end - pause.start;
        if (!nominal(pause)) {
            ++early;
            EXPECT_EQ(pause.board_change, pause.end) << "pause from " << pause.start.count() << " us";
        }
    }
    EXPECT_EQ(pauses, c.tries);
    EXPECT_EQ(early, c.early);
    if (c.early == 0) {
        EXPECT_GE(waited, Micros(200ms) * static_cast<int>(c.tries)) << "the nominal length, storm or not";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, AbsentDevice,
                         ::testing::Values(AbsentCase{"BootloaderNeverAppearsInAStorm",
                                                      {.bootloader_never_appears = true},
                                                      Micros(1ms),
                                                      UpdateResult::BootloaderNotFound,
                                                      Stage::Bootloader,
                                                      51,
                                                      0},
                                           AbsentCase{"BootloaderNeverAppearsQuietly",
                                                      {.bootloader_never_appears = true},
                                                      std::nullopt,
                                                      UpdateResult::BootloaderNotFound,
                                                      Stage::Bootloader,
                                                      51,
                                                      0},
                                           AbsentCase{"BoardStaysAwayAfterResetInAStorm",
                                                      {.stays_away_after_reset = true},
                                                      Micros(3ms),
                                                      UpdateResult::Ok,
                                                      Stage::Restart,
                                                      26,
                                                      0},
                                           // Present but never opening: its arrival ends one pause, and from
                                           // then on every event finds it there already.
                                           AbsentCase{"BootloaderThatNeverOpensInAStorm",
                                                      {.bootloader_open_fails = true},
                                                      Micros(1ms),
                                                      UpdateResult::BootloaderNotFound,
                                                      Stage::Bootloader,
                                                      51,
                                                      1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
