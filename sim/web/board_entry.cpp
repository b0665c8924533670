// The whole simulated board as a module of its own, for a script that stands
// in for the browser's USB devices: the application's serial port, "BL" into
// the bootloader after the board's delay, the bootloader's reports, Reset back
// into the application, and the faults of a board that goes away. The page's
// core reaches it only through serial bytes and 64-byte reports, as it would
// reach a real board.
//
// The board runs on a virtual clock that only the script moves: by real time
// as it passes (or as a test decides), and by the board itself, which spends
// its bus and erase time at once so that a whole update costs no wall time.
// The script watches orv_board_mode() and turns its changes into devices
// plugged and unplugged.
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/program_memory.hpp"
#include "sim/sim_board.hpp"

#include <emscripten/emscripten.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

using orv::sim::Micros;

// orv_board_create's flags.
constexpr std::uint32_t kStartInBootloader = 1;
constexpr std::uint32_t kIgnoresBl = 2;
constexpr std::uint32_t kBootloaderNeverAppears = 4;
constexpr std::uint32_t kStaysAwayAfterReset = 8;
// Every Reset is lost: the board stays in its bootloader.
constexpr std::uint32_t kLosesResets = 16;

// Longer than any answer can be due after the packet that asked for it (an
// erase ahead of it included), so that waiting for a pending answer never
// ends empty.
constexpr std::uint32_t kAnswerWaitMs = 60'000;

struct Board {
    explicit Board(orv::sim::BoardConfig config) : board(clock, std::move(config)) {}

    orv::sim::VirtualClock clock;
    orv::sim::SimBoard board;
    std::unique_ptr<orv::HidTransport> hid;  // the host's open bootloader handle
    // Answers the bootloader produced for this handle that it has not handed
    // over yet: the bootloader queues them with the time they are due.
    std::uint64_t answers_taken = 0;
};

std::unique_ptr<Board> g_board;
std::string g_text;  // the last text handed to the script

const char* hand_over(std::string text)
{
    g_text = std::move(text);
    return g_text.c_str();
}

Micros from_ms(double ms) { return Micros(static_cast<Micros::rep>(ms * 1000.0)); }

double to_ms(Micros time) { return static_cast<double>(time.count()) / 1000.0; }

}  // namespace

extern "C" {

// A new board, plugged in, on a clock at 0. `flags` from the constants above;
// `unplug_at_packet` not negative pulls it out while that bootloader packet
// arrives; a delay not positive keeps the board's own.
EMSCRIPTEN_KEEPALIVE void orv_board_create(std::uint32_t flags, std::int32_t unplug_at_packet,
                                           double bootloader_delay_ms, double boot_delay_ms)
{
    orv::sim::BoardConfig config;
    config.start_in_bootloader = (flags & kStartInBootloader) != 0;
    if (bootloader_delay_ms > 0) config.bootloader_delay = from_ms(bootloader_delay_ms);
    if (boot_delay_ms > 0) config.boot_delay = from_ms(boot_delay_ms);
    g_board.reset();
    g_board = std::make_unique<Board>(std::move(config));

    orv::sim::BoardFaults faults;
    faults.ignores_bl = (flags & kIgnoresBl) != 0;
    faults.bootloader_never_appears = (flags & kBootloaderNeverAppears) != 0;
    faults.stays_away_after_reset = (flags & kStaysAwayAfterReset) != 0;
    if ((flags & kLosesResets) != 0) faults.bootloader.lost_resets = 1000;
    if (unplug_at_packet >= 0) faults.bootloader.unplug_at_packet = static_cast<std::uint64_t>(unplug_at_packet);
    g_board->board.set_faults(faults);
}

// ---- Time and mode

EMSCRIPTEN_KEEPALIVE void orv_board_advance_ms(double ms)
{
    if (ms > 0) g_board->clock.advance(from_ms(ms));
}

EMSCRIPTEN_KEEPALIVE double orv_board_now_ms() { return to_ms(g_board->clock.now()); }

// The board's mode, as orv::sim::BoardMode numbers it (0 Application, 1
// EnteringBootloader, 2 Bootloader, 3 Restarting, 4 Off), after every change
// that is due.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_mode() { return static_cast<std::int32_t>(g_board->board.mode()); }

// The clock time of the next change of mode; negative when the board is settled.
EMSCRIPTEN_KEEPALIVE double orv_board_next_change_ms()
{
    const auto due = g_board->board.next_change();
    return due ? to_ms(*due) : -1.0;
}

// ---- The application's serial port

// Bytes the host wrote to the port; 1 when the application received them.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_serial_input(const char* bytes, std::uint32_t length)
{
    return g_board->board.serial_input(std::string_view(bytes, length)) ? 1 : 0;
}

// The lines the application received, each ended by "\n".
EMSCRIPTEN_KEEPALIVE const char* orv_board_received_lines()
{
    std::string text;
    for (const auto& line : g_board->board.received_lines()) text += line + '\n';
    return hand_over(std::move(text));
}

EMSCRIPTEN_KEEPALIVE double orv_board_application_boots() { return static_cast<double>(g_board->board.application_boots()); }

// ---- The bootloader

// The host opened the bootloader; 1 when the board is in it.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_hid_open()
{
    g_board->hid = g_board->board.open_hid();
    // Opening drops whatever an earlier handle left queued.
    g_board->answers_taken = g_board->board.bootloader().answers_sent();
    return g_board->hid ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE void orv_board_hid_close() { g_board->hid.reset(); }

// One output report of `length` bytes (at most 64; a shorter one is padded
// with zeros, as the HID driver pads it to the report's size); 1 when the
// board took it.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_hid_write(const std::uint8_t* report, std::uint32_t length)
{
    if (!g_board->hid) return 0;
    orv::HidReport packet{};
    std::memcpy(packet.data(), report, length < packet.size() ? length : packet.size());
    return g_board->hid->write_report(packet) ? 1 : 0;
}

// The bootloader's next answer into `out` (64 bytes), the clock moved on to
// the time it is due; 0 when it owes none.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_hid_answer(std::uint8_t* out)
{
    Board& b = *g_board;
    if (!b.hid || b.board.bootloader().answers_sent() == b.answers_taken) return 0;
    const auto answer = b.hid->read_report(kAnswerWaitMs);
    if (!answer) return 0;  // the session ended
    ++b.answers_taken;
    std::memcpy(out, answer->data(), answer->size());
    return 1;
}

EMSCRIPTEN_KEEPALIVE double orv_board_packets() { return static_cast<double>(g_board->board.bootloader().packets_received()); }

// Packets that broke the command layout, "packet N: reason" each ended by "\n".
EMSCRIPTEN_KEEPALIVE const char* orv_board_violations()
{
    std::string text;
    for (const auto& line : g_board->board.bootloader().violations()) text += line + '\n';
    return hand_over(std::move(text));
}

// ---- Program memory

// Program memory against what the firmware `text` (Intel HEX) leaves there,
// byte for byte: 1 when it matches, 0 when not, -1 when the text does not
// parse. orv_board_comparison() then says how.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_compare(const char* text, std::uint32_t length)
{
    try {
        const auto comparison =
            orv::sim::compare_program_memory(g_board->board, orv::parse_intel_hex(text, length));
        hand_over(orv::sim::describe(comparison));
        return comparison.matches() ? 1 : 0;
    } catch (const std::exception& error) {
        hand_over(std::string("the firmware does not parse: ") + error.what());
        return -1;
    }
}

EMSCRIPTEN_KEEPALIVE const char* orv_board_comparison() { return g_text.c_str(); }

// ---- A bootloader alone, for a host that speaks to it directly

// A new board in its bootloader with its transport open; with
// `unplug_at_packet` not negative it is unplugged while that packet arrives.
EMSCRIPTEN_KEEPALIVE void orv_board_new(std::int32_t unplug_at_packet)
{
    orv_board_create(kStartInBootloader, unplug_at_packet, 0, 0);
    orv_board_hid_open();
}

// One 64-byte report to the board; 1 when it took it.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_write(const std::uint8_t* report) { return orv_board_hid_write(report, 64); }

// The board's next answer into `out` (64 bytes); 0 when none came in time.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_read(std::uint8_t* out, std::uint32_t timeout_ms)
{
    if (!g_board->hid) return 0;
    const auto answer = g_board->hid->read_report(timeout_ms);
    if (!answer) return 0;
    ++g_board->answers_taken;
    std::memcpy(out, answer->data(), answer->size());
    return 1;
}

// Whether program memory holds the bundled firmware.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_board_holds_bundled()
{
    const auto text = orv::bundled_firmware();
    return orv_board_compare(text.data(), static_cast<std::uint32_t>(text.size())) == 1 ? 1 : 0;
}

}  // extern "C"
