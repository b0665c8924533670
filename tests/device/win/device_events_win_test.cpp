// DeviceEventsWin under Wine: its window and registrations come up, waits
// time out when nothing happens, and the notifications the system would send
// (sent here by the test) wake a waiting thread and are consumed once.
#include "device/win/device_events_win.hpp"

#include <dbt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Checks how device-change messages sent to the window of a DeviceEventsWin come out of
// wait_for_change. Each test opens its own instance, and notify builds the broadcast for one of
// the two interface classes and sends it to that instance's window. A wait then tells whether the
// message counted as a change, and a second wait shows whether the first one consumed it.
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// What the system sends a window registered for an interface class.
LRESULT notify(HWND window, WPARAM code, const GUID& interface_class)
{
    DEV_BROADCAST_DEVICEINTERFACE_W broadcast{};
    broadcast.dbcc_size = sizeof broadcast;
    broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast.dbcc_classguid = interface_class;
    // SendMessageW returns only after the window procedure has handled the message, so a wait of 0
    // ms straight after it already sees the result.
    return SendMessageW(window, WM_DEVICECHANGE, code, reinterpret_cast<LPARAM>(&broadcast));
}

TEST(DeviceEventsWin, OpensAndTimesOutWhenNothingHappens)
{
    const auto events = DeviceEventsWin::open();
    ASSERT_NE(events, nullptr);
    EXPECT_NE(events->window(), nullptr);
    EXPECT_FALSE(events->wait_for_change(0ms));
    EXPECT_FALSE(events->wait_for_change(30ms));
}

TEST(DeviceEventsWin, PlatformDeviceEventsAreThese)
{
    // The temporary returned by the call lives until the end of the full expression, so the cast
    // pointer is still valid when compared. A null result or another type would both give null
    // here.
    EXPECT_NE(dynamic_cast<DeviceEventsWin*>(platform_device_events().get()), nullptr);
}

struct NotificationCase {
    const char* name;
    WPARAM code;
    GUID interface_class;
    bool changes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NotificationCase& c, std::ostream* out) { *out << c.name; }

class Notifications : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(Notifications, OnlyArrivalsAndRemovalsAreChangesAndEachIsReportedOnce)
{
    const NotificationCase& c = GetParam();
    const auto events = DeviceEventsWin::open();
    ASSERT_NE(events, nullptr);

    notify(events->window(), c.code, c.interface_class);

    EXPECT_EQ(events->wait_for_change(0ms), c.changes);
    EXPECT_FALSE(events->wait_for_change(0ms)) << "reported once";
}

// The last argument turns each name into part of the test's name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codes, Notifications,
    ::testing::Values(NotificationCase{"ComPortArrives", DBT_DEVICEARRIVAL, kComPortInterface, true},
                      NotificationCase{"HidDeviceArrives", DBT_DEVICEARRIVAL, kHidInterface, true},
                      NotificationCase{"HidDeviceRemoved", DBT_DEVICEREMOVECOMPLETE, kHidInterface, true},
                      NotificationCase{"ComPortRemoved", DBT_DEVICEREMOVECOMPLETE, kComPortInterface, true},
                      NotificationCase{"RemovalOnlyQueried", DBT_DEVICEQUERYREMOVE, kHidInterface, false},
                      NotificationCase{"CustomEvent", DBT_CUSTOMEVENT, kHidInterface, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceEventsWin, ANotificationWakesAWaitingThread)
{
    const auto events = DeviceEventsWin::open();
    ASSERT_NE(events, nullptr);
    std::thread sender([window = events->window()] {
        std::this_thread::sleep_for(20ms);
        notify(window, DBT_DEVICEARRIVAL, kHidInterface);
    });
    // The 30 s are only an upper bound: the message comes after about 20 ms and should end the
    // wait. The result is kept so that the thread is joined before it is judged.
    const bool changed = events->wait_for_change(30s);
    sender.join();
    EXPECT_TRUE(changed);
}

TEST(DeviceEventsWin, InstancesAreIndependent)
{
    const auto first = DeviceEventsWin::open();
    const auto second = DeviceEventsWin::open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->window(), second->window());

    notify(second->window(), DBT_DEVICEARRIVAL, kComPortInterface);

    // The instance that got no message is asked first; a change flag shared between instances
    // would show up here as true.
    EXPECT_FALSE(first->wait_for_change(0ms));
    EXPECT_TRUE(second->wait_for_change(0ms));
}

}  // namespace
}  // namespace orv
