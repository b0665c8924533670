// The simulated board's bootloader as a module of its own, for a script that
// stands in for the browser's HID device: the page's core talks to it only
// through reports, as it would to a real board.
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/program_memory.hpp"
#include "sim/sim_bootloader.hpp"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint8_t kProgramMemory = 1;  // a region's type

struct Board {
    orv::sim::VirtualClock clock;
    orv::sim::SimBootloader bootloader{clock};
    std::unique_ptr<orv::HidTransport> transport = bootloader.open();
};

std::unique_ptr<Board> g_board;

}  // namespace

extern "C" {

// A new board in its bootloader, memory erased, its transport open; with
// `unplug_at_packet` not negative it is unplugged while that packet arrives.
EMSCRIPTEN_KEEPALIVE void orv_board_new(std::int32_t unplug_at_packet)
{
    g_board.reset();
    g_board = std::make_unique<Board>();
    if (unplug_at_packet >= 0) {
        orv::sim::Faults faults;
        faults.unplug_at_packet = static_cast<std::uint64_t>(unplug_at_packet);
        g_board->bootloader.set_faults(faults);
    }
}

// One 64-byte report to the board; 1 when it took it.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_write(const std::uint8_t* report)
{
    orv::HidReport packet;
    std::memcpy(packet.data(), report, packet.size());
    return g_board->transport->write_report(packet) ? 1 : 0;
}

// The board's next answer into `out` (64 bytes); 0 when none came in time.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_read(std::uint8_t* out, std::uint32_t timeout_ms)
{
    const auto answer = g_board->transport->read_report(timeout_ms);
    if (!answer) {
        return 0;
    }
    std::memcpy(out, answer->data(), answer->size());
    return 1;
}

// Whether the board's program memory holds the bundled firmware.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_holds_bundled()
{
    const auto text = orv::bundled_firmware();
    const auto image = orv::parse_intel_hex(text.data(), text.size());
    const auto regions = g_board->bootloader.config().regions;
    std::vector<std::uint8_t> dump;
    for (const auto& region : regions) {
        if (region.type != kProgramMemory) continue;
        const auto bytes = g_board->bootloader.read_memory(region.address, region.length);
        dump.insert(dump.end(), bytes.begin(), bytes.end());
    }
    return dump == orv::sim::expected_program_memory(image, regions) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE double orv_board_packets() { return static_cast<double>(g_board->bootloader.packets_received()); }

}  // extern "C"
