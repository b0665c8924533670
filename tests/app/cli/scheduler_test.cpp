// --watch's scheduling on a virtual clock: boards are listed again only after
// a device event, a finished run or the safety rescan, not on every wake-up.
#include "app/cli/scheduler.hpp"

#include "sim/clock.hpp"

#include "tests/support/read_all.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace orv::cli {
namespace {

using namespace std::chrono_literals;

constexpr sim::Micros kArrival = 20s;

// One board plugged in at kArrival, with its event; nothing before.
class ArrivingBoard final : public DeviceAccess {
public:
    explicit ArrivingBoard(sim::VirtualClock& clock) : clock_(clock) {}

    std::vector<AttachedBoard> list_boards() override
    {
        if (clock_.now() < kArrival) {
            ++listings_before;
            return {};
        }
        if (!found_at) found_at = clock_.now();
        return {{AttachedMode::Application, "COM5", "COM5", "1-1", "", {}}};
    }
    std::unique_ptr<HidTransport> open_bootloader(const std::string&) override { return nullptr; }
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string&) override
    {
        return nullptr;
    }
    bool hid_device_present(std::uint16_t, std::uint16_t) override { return false; }
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t, std::uint16_t) override
    {
        return nullptr;
    }
    std::vector<BoardPort> find_board_ports() override { return {}; }
    std::unique_ptr<DeviceEvents> watch_events() override { return std::make_unique<Events>(clock_); }
    void pause(std::chrono::milliseconds duration) override { clock_.sleep_for(duration); }
    std::chrono::nanoseconds now() override { return clock_.now(); }

    // Until the board was first listed; what follows races with its run on
    // another thread.
    int listings_before = 0;
    std::optional<sim::Micros> found_at;

private:
    class Events final : public DeviceEvents {
    public:
        explicit Events(sim::VirtualClock& clock) : clock_(clock) {}
        bool wait_for_change(std::chrono::milliseconds timeout) override
        {
            const sim::Micros deadline = clock_.now() + timeout;
            if (clock_.now() < kArrival && kArrival <= deadline) {
                clock_.sleep_until(kArrival);
                return true;
            }
            clock_.sleep_until(deadline);
            return false;
        }

    private:
        sim::VirtualClock& clock_;
    };

    sim::VirtualClock& clock_;
};

TEST(Watch, ListsBoardsOnlyOnEventsAndTheSafetyRescan)
{
    sim::VirtualClock clock;
    ArrivingBoard devices(clock);
    int runs = 0;
    std::FILE* sink = test::temp_file();
    ASSERT_NE(sink, nullptr);
    Stream out(sink);
    Stream err(sink);
    WatchSettings settings;
    settings.count = 1;
    settings.quiet = true;

    const int status = run_watch(
        devices,
        [&](const BoardTarget& board) {
            EXPECT_EQ(board.location, std::optional<std::string>("1-1"));
            ++runs;
            return 0;
        },
        settings, out, err);
    std::fclose(sink);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(devices.found_at, std::optional<sim::Micros>(kArrival))
        << "the event, not a later rescan, finds it";
    // At 0 and at the safety rescans of 5, 10 and 15 s; listing at every
    // wake-up of a second would be twenty.
    EXPECT_EQ(devices.listings_before, 4);
}

}  // namespace
}  // namespace orv::cli
