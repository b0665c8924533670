// One whole update of the bundled firmware against the simulated board: in real
// time against the protocol's lower bound, on virtual time for the host's own
// cost, and what one presence poll costs.
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "update/presence_probe.hpp"
#include "update/update_workflow.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

using orv::sim::Micros;

const std::string& bundled_text()
{
    static const std::string text(orv::bundled_firmware());
    return text;
}

Micros round_up_to_poll(Micros delay)
{
    const Micros poll = std::chrono::milliseconds(200);
    return (delay + poll - Micros(1)) / poll * poll;
}

// The shortest time any host could take for this update on this board: the
// three command bytes, the bootloader's enumeration seen at the next 200 ms
// attempt, one frame per report each way (the Query after the Erase travels
// while the erase runs), the erase itself, and the restart seen at the next
// 200 ms poll.
Micros lower_bound(orv::sim::SimBoard& board)
{
    const auto& config = board.config();
    const auto reports =
        static_cast<Micros::rep>(board.bootloader().packets_received() + board.bootloader().answers_sent());
    return config.serial_byte_time * 3 + round_up_to_poll(config.bootloader_delay)
           + config.bootloader.frame_time * (reports - 1) + config.bootloader.erase_time
           + round_up_to_poll(config.boot_delay);
}

template <typename ClockType>
void run_updates(benchmark::State& state)
{
    const std::string& text = bundled_text();
    double elapsed_s = 0;
    double bound_s = 0;
    for (auto _ : state) {
        ClockType clock;
        orv::sim::SimBoard board(clock);
        orv::sim::SimDevices devices(board);
        devices.set_recording(false);
        const Micros start = clock.now();
        const auto result = orv::run_update(devices, text.data(), text.size(), nullptr, nullptr, nullptr);
        const Micros elapsed = clock.now() - start;
        if (result != orv::UpdateResult::Ok) {
            state.SkipWithError(orv::result_text(result));
            return;
        }
        elapsed_s += std::chrono::duration<double>(elapsed).count();
        bound_s += std::chrono::duration<double>(lower_bound(board)).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["board_s"] = elapsed_s / n;
    state.counters["bound_s"] = bound_s / n;
    state.counters["ratio"] = elapsed_s / bound_s;
    state.counters["excess_ms"] = (elapsed_s - bound_s) / n * 1000.0;
}

// Real time: board_s is wall time; ratio is how far above the bound it lands.
// An update sleeps about 1900 times (a frame per report, a pause per
// attempt), and Linux lets each sleep overrun by its timer slack, 50 us by
// default; range(0) = 1 asks for 1 ns, which leaves only the wake-up latency.
void BM_UpdateRealTime(benchmark::State& state)
{
#ifdef __linux__
    const int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (state.range(0) != 0) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
#endif
    run_updates<orv::sim::RealClock>(state);
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_slack), 0, 0, 0);
#endif
    state.SetLabel(state.range(0) != 0 ? "timer slack 1 ns" : "default timer slack");
}
BENCHMARK(BM_UpdateRealTime)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Virtual time: board_s must equal the bound; the benchmark's own time is
// what the host spends on one update.
void BM_UpdateVirtualTime(benchmark::State& state) { run_updates<orv::sim::VirtualClock>(state); }
BENCHMARK(BM_UpdateVirtualTime)->Unit(benchmark::kMillisecond);

// One poll of the window's status timer against a board in each mode.
void BM_PresencePoll(benchmark::State& state)
{
    orv::sim::VirtualClock clock;
    orv::sim::SimBoard board(clock, {.start_in_bootloader = state.range(0) != 0});
    orv::sim::SimDevices devices(board);
    devices.set_recording(false);
    orv::DevicePresenceProbe probe;
    bool changed = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(probe.poll(devices, changed));
    }
    state.SetLabel(state.range(0) != 0 ? "bootloader" : "serial");
}
BENCHMARK(BM_PresencePoll)->Arg(0)->Arg(1);

}  // namespace
