// What waiting costs while nothing happens: a second on the platform's device
// events (one poll() on the libudev monitor's socket, or on the kernel's
// uevent socket without libudev) and on the kernel's uevent socket itself,
// against the presence poll every 250 ms
// that they replace (hid_device_present and find_board_ports over this
// machine's /sys), and against the update's own waits through a session's
// event pauses (a look at each 200 ms pause's start, then the events). The figure is cpu_ms_per_min:
// CPU time of the whole process per minute of waiting. Time columns are the
// wall time of one second of waiting.
#include "device/board_ids.hpp"
#include "device/device_access.hpp"
#include "device/linux/board_ports_linux.hpp"
#include "device/linux/device_events_netlink.hpp"
#include "device/linux/hid_transport_linux.hpp"
#include "update/board_session.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::duration<double> process_cpu()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs `wait_one_second` per iteration and reports its process CPU per minute.
template <typename Wait>
void measure(benchmark::State& state, Wait wait_one_second)
{
    std::chrono::duration<double> cpu{0};
    std::chrono::duration<double> wall{0};
    for (auto _ : state) {
        const auto cpu_start = process_cpu();
        const auto start = Clock::now();
        wait_one_second();
        const std::chrono::duration<double> waited = Clock::now() - start;
        cpu += process_cpu() - cpu_start;
        wall += waited;
        state.SetIterationTime(waited.count());
    }
    state.counters["cpu_ms_per_min"] = cpu.count() * 1000.0 * 60.0 / wall.count();
}

// Seconds of waits on `events`, however many changes end them early.
void wait_on(benchmark::State& state, orv::DeviceEvents* events)
{
    if (events == nullptr) {
        state.SkipWithError("no device events");
        return;
    }
    int changes = 0;
    measure(state, [&] {
        const auto deadline = Clock::now() + 1s;
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            changes += events->wait_for_change(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
    });
    state.counters["changes"] = changes;
}

void BM_WaitOnPlatformEvents(benchmark::State& state)
{
    const auto events = orv::platform_device_events();
    wait_on(state, events.get());
}
BENCHMARK(BM_WaitOnPlatformEvents)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WaitOnKernelUeventSocket(benchmark::State& state)
{
    const auto events = orv::DeviceEventsNetlink::open();
    wait_on(state, events.get());
}
BENCHMARK(BM_WaitOnKernelUeventSocket)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PollEvery250ms(benchmark::State& state)
{
    int found = 0;
    measure(state, [&] {
        const auto start = Clock::now();
        for (int poll = 0; poll < 4; ++poll) {
            found += orv::hid_device_present_at({}, orv::kBootloaderVendorId, orv::kBootloaderProductId);
            found += !orv::find_board_ports_at("/sys").empty();
            std::this_thread::sleep_until(start + 250ms * (poll + 1));
        }
    });
    state.counters["found"] = found;
}
BENCHMARK(BM_PollEvery250ms)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UpdateWaitThroughSessionPauses(benchmark::State& state)
{
    orv::BoardSession pauses(orv::platform_devices(), {.location = std::nullopt, .event_pauses = true});
    measure(state, [&] {
        for (int pause = 0; pause < 5; ++pause) {
            pauses.pause(200ms);
        }
    });
}
BENCHMARK(BM_UpdateWaitThroughSessionPauses)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
