// C entry points of the core for a page's script. Plain numbers and pointers
// into the module's memory, so the script needs no bindings library; texts
// returned live until the next call of the same kind.
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/program_memory.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "update/update_workflow.hpp"

#include <emscripten/emscripten.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct ParseOutcome {
    std::string error;
    std::int32_t line = 0;
};

struct SimulatedRun {
    std::string log;
    bool memory_matches = false;
    double board_seconds = 0;
};

ParseOutcome g_parse;
SimulatedRun g_run;

double image_bytes(const orv::FirmwareImage& image)
{
    double total = 0;
    for (const auto& segment : image.segments) {
        total += static_cast<double>(segment.data.size());
    }
    return total;
}

void append_log(const char* line, void* user)
{
    auto& log = *static_cast<std::string*>(user);
    log += line;
    log += '\n';
}

}  // namespace

extern "C" {

// The image bytes of Intel HEX text (image bytes, not text bytes: what goes
// to the board), or -1 when it does not parse, the error then in
// orv_parse_error and orv_parse_error_line.
EMSCRIPTEN_KEEPALIVE double orv_hex_image_bytes(const char* text, std::size_t length)
{
    g_parse = {};
    try {
        return image_bytes(orv::parse_intel_hex(text, length));
    } catch (const orv::HexParseError& error) {
        g_parse = {error.what(), error.line};
        return -1;
    }
}

EMSCRIPTEN_KEEPALIVE const char* orv_parse_error() { return g_parse.error.c_str(); }
EMSCRIPTEN_KEEPALIVE std::int32_t orv_parse_error_line() { return g_parse.line; }

EMSCRIPTEN_KEEPALIVE double orv_bundled_image_bytes()
{
    const auto text = orv::bundled_firmware();
    return orv_hex_image_bytes(text.data(), text.size());
}

// The bundled firmware as text, for a page that offers it: its size in bytes
// through `length`.
EMSCRIPTEN_KEEPALIVE const char* orv_bundled_text(std::size_t* length)
{
    const auto text = orv::bundled_firmware();
    *length = text.size();
    return text.data();
}

// One whole update of the text onto a new simulated board on virtual time,
// unplugged while its bootloader takes packet `unplug_at_packet` when that is
// not negative. The result's code; its log, the board's time and whether the
// board's memory then holds the image are kept for the calls below.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_simulated_update(const char* text, std::size_t length,
                                                       std::int32_t unplug_at_packet)
{
    g_run = {};
    orv::sim::VirtualClock clock;
    orv::sim::SimBoard board(clock);
    if (unplug_at_packet >= 0) {
        orv::sim::BoardFaults faults;
        faults.bootloader.unplug_at_packet = static_cast<std::uint64_t>(unplug_at_packet);
        board.set_faults(faults);
    }
    orv::sim::SimDevices devices(board);
    const auto result = orv::run_update_guarded(devices, text, length, nullptr, append_log, &g_run.log);
    g_run.board_seconds = std::chrono::duration<double>(clock.now()).count();
    try {
        g_run.memory_matches =
            orv::sim::compare_program_memory(board, orv::parse_intel_hex(text, length)).matches();
    } catch (const orv::HexParseError&) {
        g_run.memory_matches = false;
    }
    return static_cast<std::int32_t>(result);
}

EMSCRIPTEN_KEEPALIVE const char* orv_simulated_log() { return g_run.log.c_str(); }
EMSCRIPTEN_KEEPALIVE std::int32_t orv_simulated_memory_matches() { return g_run.memory_matches ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE double orv_simulated_board_seconds() { return g_run.board_seconds; }

EMSCRIPTEN_KEEPALIVE const char* orv_result_text(std::int32_t code)
{
    return orv::result_text(static_cast<orv::UpdateResult>(code));
}

}  // extern "C"
