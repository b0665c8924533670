// probe_device_state and DevicePresenceProbe against the simulated board.
#include "update/presence_probe.hpp"

#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/update_workflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orv {
namespace {

using ::testing::ElementsAre;

// The members build on each other: the board runs on the clock, devices wraps the board and
// throwing wraps devices, so their order of declaration has to stay. The probe lives as long as
// one test and carries its last state from poll to poll.
class ProbeTest : public ::testing::Test {
protected:
    sim::VirtualClock clock;
    sim::SimBoard board{clock};
    sim::SimDevices devices{board};
    test::ThrowingDevices throwing{devices};
    DevicePresenceProbe probe;

    // Polls once; `raise` makes serial discovery throw during this poll.
    std::pair<DeviceState, bool> poll(bool raise = false)
    {
        // The hook is set anew on each poll, so a throw asked for once does not reach the next
        // poll.
        throwing.before = [raise](std::string_view call) {
            if (raise && call == "find_board_ports") {
                throw std::runtime_error("enumeration broke");
            }
        };
        bool changed = false;
        const DeviceState state = probe.poll(throwing, changed);
        return {state, changed};
    }
};

TEST_F(ProbeTest, FirstPollReportsAChangeEvenForNone)
{
    board.unplug();
    EXPECT_FALSE(probe.has_last_state);

    // None is reported as a change here only because the probe has no earlier state to compare
    // with; the second poll has one and reports none.
    EXPECT_EQ(poll(), std::pair(DeviceState::None, true));
    EXPECT_EQ(poll(), std::pair(DeviceState::None, false));
    EXPECT_TRUE(probe.has_last_state);
    EXPECT_EQ(probe.last_state, DeviceState::None);
}

TEST_F(ProbeTest, FollowsTheBoardThroughItsModes)
{
    // Each step: what happens to the board, then the poll's answer.
    struct Step {
        const char* what;
        std::function<void()> act;
        DeviceState state;
        bool changed;
    };
    // The steps share one board and one probe, so each row's answer depends on the rows before it.
    // A booting board has no port yet and still counts as None, which is why plugging it in is no
    // change until it has settled.
    const std::vector<Step> steps = {
        {"application", [] {}, DeviceState::Serial, true},
        {"still application", [] {}, DeviceState::Serial, false},
        {"unplugged", [&] { board.unplug(); }, DeviceState::None, true},
        {"plugged in, booting", [&] { board.plug_in(); }, DeviceState::None, false},
        {"booted", [&] { board.settle(); }, DeviceState::Serial, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(poll(), std::pair(step.state, step.changed));
    }
}

TEST_F(ProbeTest, BootloaderWinsOverSerialPortsWithoutListingThem)
{
    sim::SimBoard in_bootloader(clock, {.start_in_bootloader = true});
    sim::SimDevices both(in_bootloader);
    // With this port present, Serial would be a possible answer too, so the result shows which of
    // the two is preferred.
    both.add_port("COM7", "Orvandelix USB Serial (COM7)", "USB\\VID_04D8&PID_FD92");
    bool changed = false;

    EXPECT_EQ(probe_device_state(both), DeviceState::Bootloader);
    EXPECT_EQ(probe.poll(both, changed), DeviceState::Bootloader);
    EXPECT_TRUE(changed);
    // One presence check for the free function and one for the poll; a listing of the ports would
    // show up as a further call.
    EXPECT_THAT(both.call_names(), ElementsAre("hid_device_present -> yes", "hid_device_present -> yes"));
}

TEST_F(ProbeTest, ExceptionCountsAsNone)
{
    EXPECT_EQ(poll(), std::pair(DeviceState::Serial, true));
    // A failed discovery is remembered like a real None: the first one is a change from Serial,
    // the second is not.
    EXPECT_EQ(poll(/*raise=*/true), std::pair(DeviceState::None, true));
    EXPECT_EQ(poll(/*raise=*/true), std::pair(DeviceState::None, false));
    EXPECT_EQ(poll(), std::pair(DeviceState::Serial, true));

    // An int is not a std::exception, so a handler for that type alone would let it through.
    throwing.before = [](std::string_view) { throw 7; };
    EXPECT_EQ(probe_device_state(throwing), DeviceState::None);
}

TEST_F(ProbeTest, SerialBeforeAndAfterAnUpdateIsNoChange)
{
    EXPECT_EQ(poll(), std::pair(DeviceState::Serial, true));
    const std::string hex = test::make_hex(test::small_image());
    // The probe is not polled while the update runs, so it never sees the bootloader and compares
    // Serial with Serial.
    ASSERT_EQ(run_update(devices, hex.data(), hex.size(), nullptr, nullptr, nullptr), UpdateResult::Ok);
    EXPECT_EQ(poll(), std::pair(DeviceState::Serial, false));
}

}  // namespace
}  // namespace orv
