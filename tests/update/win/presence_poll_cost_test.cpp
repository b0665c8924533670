// What one presence poll over the real device enumeration costs, as the
// window's 250 ms timer runs it on the UI thread. Prints figures, asserts
// only that the polls ran; disabled by default, run with
// --gtest_also_run_disabled_tests --gtest_filter=*PresencePollCost*.
#include "update/presence_probe.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace orv {
namespace {

// Measures the wall and CPU time of probe_device_state() and prints the figures. The first poll is
// timed alone, then 400 more run back to back, their wall times stored and sorted for the
// percentiles. CPU time is the calling thread's kernel plus user time, read once before and once
// after that loop, so work done in other threads or processes is not counted.
double filetime_ms(const FILETIME& t)
{
    ULARGE_INTEGER value;
    value.LowPart = t.dwLowDateTime;
    value.HighPart = t.dwHighDateTime;
    return static_cast<double>(value.QuadPart) / 10000.0;  // 100 ns units
}

double thread_cpu_ms()
{
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return filetime_ms(kernel) + filetime_ms(user);
}

TEST(PresencePollCost, DISABLED_PrintsWallAndCpuTimePerPoll)
{
    LARGE_INTEGER frequency, t0, t1;
    QueryPerformanceFrequency(&frequency);
    // Captures by reference, so each call reads the t0 and t1 of the moment; call it only after
    // both counters are taken.
    const auto wall_ms = [&] {
        return static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000.0
               / static_cast<double>(frequency.QuadPart);
    };

    QueryPerformanceCounter(&t0);
    const DeviceState first = probe_device_state();
    QueryPerformanceCounter(&t1);
    std::printf("first poll: %.3f ms wall, state %d\n", wall_ms(), static_cast<int>(first));

    constexpr int kPolls = 400;
    std::vector<double> wall;
    // Reserved up front so that push_back never reallocates inside the CPU measurement.
    wall.reserve(kPolls);
    const double cpu_before = thread_cpu_ms();
    for (int i = 0; i < kPolls; ++i) {
        QueryPerformanceCounter(&t0);
        probe_device_state();
        QueryPerformanceCounter(&t1);
        wall.push_back(wall_ms());
    }
    const double cpu = thread_cpu_ms() - cpu_before;
    std::sort(wall.begin(), wall.end());
    double total = 0;
    for (double w : wall)
        total += w;
    // With 400 sorted samples the median is wall[200], the upper of the two middle ones, and p95
    // is wall[380].
    std::printf("%d polls: wall per poll mean %.3f ms, min %.3f, median %.3f, p95 %.3f, max %.3f\n", kPolls,
                total / kPolls, wall.front(), wall[kPolls / 2], wall[kPolls * 95 / 100], wall.back());
    // Milliseconds per poll times 4 gives milliseconds per second, and a tenth of that is percent:
    // 0.5 ms becomes 0.20%.
    std::printf("thread CPU per poll %.3f ms; at 4 polls a second: %.2f%% of one core in this process\n",
                cpu / kPolls, cpu / kPolls * 4 / 10);
    EXPECT_EQ(wall.size(), static_cast<std::size_t>(kPolls));
}

}  // namespace
}  // namespace orv
