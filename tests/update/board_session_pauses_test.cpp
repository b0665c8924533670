// A session's event pauses on a virtual clock, against devices that come and
// go at scripted times and events at scripted times; and the window
// program's view through an unbound session.
#include "update/board_session.hpp"

#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/update/fake_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using sim::Micros;
using test::ScriptedEvents;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Far beyond the latest time a test's clock reaches, about 1.2 s, so a span ending here never ends
// during a test.
constexpr Micros kForever = 1h;

// Present from `from` until just before `until`.
struct Span {
    Micros from;
    Micros until;
};

// The end is exclusive: for a span of 100 ms to 110 ms, 100 is inside and 110 is not. An empty
// list means the device is never present.
bool within(const std::vector<Span>& spans, Micros at)
{
    for (const Span& span : spans) {
        if (at >= span.from && at < span.until) {
            return true;
        }
    }
    return false;
}

// The bootloader and a board port, present during the given spans of clock
// time. Its own pause sleeps the clock and is recorded.
class ScriptedDevices final : public DeviceAccess {
public:
    // The clock and the events are kept by reference and must outlive this object; the spans are
    // moved in.
    ScriptedDevices(sim::VirtualClock& clock, DeviceEvents& events, std::vector<Span> bootloader,
                    std::vector<Span> port)
        : clock_(clock), events_(events), bootloader_(std::move(bootloader)), port_(std::move(port))
    {
    }

    // The openers return null and no boards are listed because an event pause on an unbound
    // session needs only the presence of the bootloader and of the port.
    std::vector<AttachedBoard> list_boards() override { return {}; }
    std::unique_ptr<HidTransport> open_bootloader(const std::string&) override { return nullptr; }
    std::unique_ptr<DeviceEvents> watch_events() override
    {
        // The caller owns what it gets, so it is handed a wrapper; the test keeps the events
        // object itself and can read its counters afterwards.
        return std::make_unique<test::EventsRef>(events_);
    }
    std::chrono::nanoseconds now() override { return clock_.now(); }

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        // Presence is worked out from the clock at each call, so a device arrives simply because
        // time has moved on. Both ids must match.
        return vendor_id == 0x04D8 && product_id == 0x003C && within(bootloader_, clock_.now());
    }
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t, std::uint16_t) override
    {
        return nullptr;
    }
    std::vector<BoardPort> find_board_ports() override
    {
        if (!within(port_, clock_.now())) {
            return {};
        }
        return {{"ttyACM0", "Orvandelix (ttyACM0)"}};
    }
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string&) override
    {
        return nullptr;
    }
    void pause(std::chrono::milliseconds duration) override
    {
        // Recorded so that a test can tell time slept here from time spent waiting on events,
        // which moves the same clock.
        pauses.push_back(duration);
        clock_.sleep_for(duration);
    }

    std::vector<std::chrono::milliseconds> pauses;

private:
    sim::VirtualClock& clock_;
    DeviceEvents& events_;
    std::vector<Span> bootloader_;
    std::vector<Span> port_;
};

// Starts at one period, not at 0, and includes until if it falls on a multiple: every(7ms, 400ms)
// gives 7, 14 and so on up to 399. The period must be positive or the loop would not end.
std::vector<Micros> every(Micros period, Micros until)
{
    std::vector<Micros> times;
    for (Micros at = period; at <= until; at += period) {
        times.push_back(at);
    }
    return times;
}

struct PauseCase {
    const char* name;
    std::vector<Span> bootloader;
    std::vector<Span> port;
    std::vector<Micros> events;
    Micros lasts;  // of a 200 ms pause that starts at 0
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const PauseCase& c, std::ostream* out) { *out << c.name; }

// A pause ends early only when an event wakes it and a device absent at the previous look is now
// there. With arrival at 130 ms and events each 7 ms, the look at 126 finds nothing and the one at
// 133 ends the pause. A device present from 100 to 110 ms is gone by its event at 120, so the full
// 200 ms pass. A port that drops at 40 ms and returns at 120 ends it at 120, because the event at
// 40 saw it missing.
std::vector<PauseCase> pause_cases()
{
    return {
        {"NoEventsNothingArrives", {}, {}, {}, 200ms},
        {"UnrelatedEventStorm", {}, {}, every(1ms, 400ms), 200ms},
        {"BootloaderArrivesWithItsEvent", {{130ms, kForever}}, {}, {130ms}, 130ms},
        {"EventComesAfterTheArrival", {{130ms, kForever}}, {}, {150ms}, 150ms},
        {"ArrivalAmidAStorm", {{130ms, kForever}}, {}, every(7ms, 400ms), 133ms},
        {"BoardPortArrives", {}, {{70ms, kForever}}, {70ms}, 70ms},
        {"ArrivalWithoutAnEventIsNotPolledFor", {{50ms, kForever}}, {}, {}, 200ms},
        {"BootloaderThereFromTheStartIsNoArrival", {{0ms, kForever}}, {}, {50ms, 100ms}, 200ms},
        {"PortThereFromTheStartIsNoArrival", {}, {{0ms, kForever}}, every(10ms, 400ms), 200ms},
        {"BootloaderLeavingIsNoArrival", {{0ms, 60ms}}, {}, {60ms}, 200ms},
        {"PortThatDropsAndComesBack", {}, {{0ms, 40ms}, {120ms, kForever}}, {40ms, 120ms}, 120ms},
        {"GoneAgainBeforeItsEvent", {{100ms, 110ms}}, {}, {120ms}, 200ms},
        {"ArrivesAfterThePause", {{250ms, kForever}}, {}, {250ms}, 200ms},
        {"PortArrivesWhileTheBootloaderStays", {{0ms, kForever}}, {{90ms, kForever}}, {90ms}, 90ms},
    };
}

class PauseTable : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseTable, EndsOnlyWhenTheAwaitedDeviceHasArrived)
{
    const PauseCase& c = GetParam();
    sim::VirtualClock clock;
    ScriptedEvents events(clock, c.events);
    ScriptedDevices devices(clock, events, c.bootloader, c.port);
    BoardSession pauses(devices, {.location = std::nullopt, .event_pauses = true});

    pauses.pause(200ms);

    // The clock starts at 0, so its reading is the length of the pause.
    EXPECT_EQ(clock.now(), c.lasts);
    EXPECT_THAT(devices.pauses, IsEmpty()) << "the waiting is on the events, not a sleep";
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseTable, ::testing::ValuesIn(pause_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventPause, EventsThatReturnEarlyLeaveTheRestToTheInnerPause)
{
    sim::VirtualClock clock;
    // Starting at 1 s shows that the pause is measured from its own start: it has to end at 1200
    // ms, not at 200.
    clock.advance(1s);
    ScriptedEvents events(clock, {});
    // The wait then comes back before its timeout with no time passed, so the whole 200 ms are
    // left for the device's own pause. The single wait counted below shows that the session does
    // not keep asking such events.
    events.returns_early = true;
    ScriptedDevices devices(clock, events, {}, {});
    BoardSession pauses(devices, {.location = std::nullopt, .event_pauses = true});

    pauses.pause(200ms);

    EXPECT_EQ(clock.now(), Micros(1200ms));
    EXPECT_THAT(devices.pauses, ElementsAre(200ms));
    EXPECT_EQ(events.waits, 1);
}

TEST(EventPause, WaitsForWhatIsLeftOfThePause)
{
    sim::VirtualClock clock;
    // Each wait asks for the time left: 200, then 170 after the event at 30.
    class Recording final : public DeviceEvents {
    public:
        explicit Recording(ScriptedEvents& inner) : inner_(inner) {}
        bool wait_for_change(std::chrono::milliseconds timeout) override
        {
            // Noted before forwarding, so the list holds what the session asked for, whatever the
            // inner wait then does.
            timeouts.push_back(timeout);
            return inner_.wait_for_change(timeout);
        }
        std::vector<std::chrono::milliseconds> timeouts;

    private:
        ScriptedEvents& inner_;
    };
    // The event at 30 ms brings no device, so the pause goes on with 200 - 30 = 170 ms, and the
    // second wait runs out at exactly 200 ms.
    ScriptedEvents scripted(clock, {30ms});
    Recording events(scripted);
    ScriptedDevices devices(clock, events, {}, {});
    BoardSession pauses(devices, {.location = std::nullopt, .event_pauses = true});

    pauses.pause(200ms);

    EXPECT_EQ(clock.now(), Micros(200ms));
    EXPECT_THAT(events.timeouts, ElementsAre(200ms, 170ms));
}

TEST(EventPause, ZeroPauseReturnsAtOnce)
{
    sim::VirtualClock clock;
    ScriptedEvents events(clock, {10ms});
    ScriptedDevices devices(clock, events, {}, {});
    BoardSession pauses(devices, {.location = std::nullopt, .event_pauses = true});

    // The event scripted for 10 ms must not matter: with nothing left to wait for, the events are
    // not asked even once.
    pauses.pause(0ms);

    EXPECT_EQ(clock.now(), Micros(0));
    EXPECT_EQ(events.waits, 0);
}

// Unbound, the session asks for the board by its USB ids, as the window
// program does, and pauses by sleeping.
TEST(UnboundSession, AsksByTheBoardsIdsAndSleeps)
{
    sim::VirtualClock clock;
    sim::SimBoard board(clock);
    sim::SimDevices devices(board);
    // Default options leave the session without a location and with event pauses off.
    BoardSession session(devices);

    EXPECT_FALSE(session.bootloader_present());
    ASSERT_EQ(session.board_ports().size(), 1u);
    // The returned port is a temporary, destroyed at the end of this statement; that is the
    // "close_serial" in the log below.
    EXPECT_NE(session.open_serial_port("COM5"), nullptr);
    EXPECT_EQ(session.open_bootloader(), nullptr);
    session.pause(200ms);

    // The log is matched whole and in order, so one extra device call by the session, or a pause
    // split into parts, would fail here.
    EXPECT_THAT(devices.call_names(), ElementsAre("hid_device_present -> no", "find_board_ports -> 1",
                                                  "open_serial_port COM5 -> ok", "close_serial",
                                                  "open_hid_transport -> null", "pause 200"));
    EXPECT_EQ(clock.now(), Micros(200ms));
}

}  // namespace
}  // namespace orv
