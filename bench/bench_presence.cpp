// The cost of one presence poll on this machine's real sysfs: the probe asks
// four times a second whether the board is there, first as the HID
// bootloader, then as a serial port. The figures are CPU time per poll of the
// whole process (the poll is single-threaded, so this is the caller's cost);
// the wall time column shows what the kernel's sysfs work adds.
#include "device/board_ids.hpp"
#include "device/linux/board_ports_linux.hpp"
#include "device/linux/hid_transport_linux.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

double entries_in(const fs::path& dir)
{
    std::error_code error;
    double count = 0;
    for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

void add_counters(benchmark::State& state)
{
    state.counters["tty_entries"] = entries_in("/sys/class/tty");
    state.counters["hidraw_entries"] = entries_in("/sys/class/hidraw");
}

void BM_FindBoardPorts(benchmark::State& state)
{
    std::size_t ports = 0;
    for (auto _ : state) {
        const auto found = orv::find_board_ports_at("/sys");
        ports = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    add_counters(state);
    state.counters["board_ports"] = static_cast<double>(ports);
}
BENCHMARK(BM_FindBoardPorts)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_HidDevicePresent(benchmark::State& state)
{
    bool present = false;
    for (auto _ : state) {
        present = orv::hid_device_present_at({}, orv::kBootloaderVendorId, orv::kBootloaderProductId);
        benchmark::DoNotOptimize(present);
    }
    add_counters(state);
    state.counters["bootloader_present"] = present ? 1 : 0;
}
BENCHMARK(BM_HidDevicePresent)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Both halves, as the probe runs them when no board is attached (the worst
// case: a present bootloader would end the poll before the tty walk).
void BM_PresencePoll(benchmark::State& state)
{
    for (auto _ : state) {
        const bool present =
            orv::hid_device_present_at({}, orv::kBootloaderVendorId, orv::kBootloaderProductId);
        benchmark::DoNotOptimize(present);
        const auto found = orv::find_board_ports_at("/sys");
        benchmark::DoNotOptimize(found.data());
    }
    add_counters(state);
}
BENCHMARK(BM_PresencePoll)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
