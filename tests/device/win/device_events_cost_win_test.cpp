// What waiting on DeviceEventsWin costs while nothing happens, against the
// presence poll every 250 ms it replaces: CPU time of the whole process (the
// events' thread included) per minute of waiting. Prints figures, asserts
// only that the polls ran; disabled by default, run with
// --gtest_also_run_disabled_tests --gtest_filter=*DeviceEventsCost*.
#include "device/board_ports.hpp"
#include "device/hid_devices.hpp"
#include "device/win/device_events_win.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wine's process times come in steps of 10 ms (times(2)), so each figure
// is measured over ten seconds: one step is 60 ms per minute.
constexpr auto kMeasured = 10s;

double filetime_ms(const FILETIME& t)
{
    ULARGE_INTEGER value;
    value.LowPart = t.dwLowDateTime;
    value.HighPart = t.dwHighDateTime;
    return static_cast<double>(value.QuadPart) / 10000.0;  // 100 ns units
}

double process_cpu_ms()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return filetime_ms(kernel) + filetime_ms(user);
}

double per_minute(double cpu_ms, Clock::duration wall)
{
    return cpu_ms * 60.0 / std::chrono::duration<double>(wall).count();
}

TEST(DeviceEventsCost, DISABLED_PrintsCpuPerMinuteOfWaiting)
{
    // What the process costs when it only sleeps: Wine's own threads, and
    // the floor under both figures below.
    double cpu_before = process_cpu_ms();
    Clock::time_point start = Clock::now();
    while (Clock::now() - start < kMeasured) {
        Sleep(1000);
    }
    const double sleep_cpu = process_cpu_ms() - cpu_before;
    const auto sleep_wall = Clock::now() - start;

    const auto events = DeviceEventsWin::open();
    ASSERT_NE(events, nullptr);

    int waits = 0;
    int changes = 0;
    cpu_before = process_cpu_ms();
    start = Clock::now();
    // Ten waits however slow the machine, as the polls below are forty.
    while (waits < 10 || Clock::now() - start < kMeasured) {
        changes += events->wait_for_change(1000ms) ? 1 : 0;
        ++waits;
    }
    const double events_cpu = process_cpu_ms() - cpu_before;
    const auto events_wall = Clock::now() - start;

    int polls = 0;
    int found = 0;
    cpu_before = process_cpu_ms();
    start = Clock::now();
    for (auto next = start; next - start < kMeasured; next += 250ms) {
        std::this_thread::sleep_until(next);
        // Both halves, as when no board is attached.
        found += hid_device_present(0x04D8, 0x003C) ? 1 : 0;
        found += find_board_ports().empty() ? 0 : 1;
        ++polls;
    }
    const double poll_cpu = process_cpu_ms() - cpu_before;
    const auto poll_wall = Clock::now() - start;

    std::printf("sleeping only: %.3f ms CPU per minute\n", per_minute(sleep_cpu, sleep_wall));
    std::printf("events: %d waits of 1 s (%d with a change): %.3f ms CPU per minute of waiting\n", waits,
                changes, per_minute(events_cpu, events_wall));
    std::printf("presence poll every 250 ms: %d polls (%d found something): %.3f ms CPU per minute "
                "(%.3f ms per poll)\n",
                polls, found, per_minute(poll_cpu, poll_wall), poll_cpu / polls);
    EXPECT_GE(polls, 40);
}

}  // namespace
}  // namespace orv
