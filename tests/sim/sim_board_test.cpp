// The board's cycle as a board on a real stack drives it: raw serial bytes in,
// the "BL" that is ignored, and the plug-in that stays in the bootloader.
#include "sim/sim_board.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::sim {
namespace {

using namespace std::chrono_literals;

// Drives the simulated board through its serial input, faults and plug-ins, and checks its mode,
// the lines it received and the time of its next change. Time comes from a virtual clock that the
// tests hand to the board. A change of mode is first only pending; settle() carries it out, so
// tests look at the board before and after that call.
TEST(SimBoardSerialInput, FramesChunksIntoLinesAsWriteLineDoes)
{
    struct Case {
        const char* name;
        // Each chunk is one call of serial_input, so the splits show that an unfinished line is
        // kept between calls.
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        BoardMode mode;
    };
    // A CR ends a line and an LF is dropped, so "VERSION\r\n" followed by "\nBL\r" gives just two
    // lines and no empty one.
    const Case cases[] = {
        {"one line", {"BL\r"}, {"BL"}, BoardMode::EnteringBootloader},
        {"split in the command", {"B", "L", "\r"}, {"BL"}, BoardMode::EnteringBootloader},
        {"LF ignored", {"VERSION\r\n", "\nBL\r"}, {"VERSION", "BL"}, BoardMode::EnteringBootloader},
        {"unfinished line waits", {"VERSION\rBL"}, {"VERSION"}, BoardMode::Application},
        {"bytes after BL are lost", {"BL\rXY\r", "Z\r"}, {"BL"}, BoardMode::EnteringBootloader},
        {"BL only as a whole line", {"xBL\rBLx\r"}, {"xBL", "BLx"}, BoardMode::Application},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock and board for each case, so no unfinished line or mode carries over.
        VirtualClock clock;
        SimBoard board(clock);
        for (const std::string& chunk : c.chunks) {
            // The result is not checked here, because input that follows an accepted BL is
            // refused, as "Z\r" is.
            board.serial_input(chunk);
        }
        EXPECT_EQ(board.received_lines(), c.lines);
        EXPECT_EQ(board.mode(), c.mode);
    }
}

TEST(SimBoardSerialInput, TakesTheLinesTimeAndLeadsIntoTheBootloaderAfterItsDelay)
{
    VirtualClock clock;
    SimBoard board(clock);
    ASSERT_TRUE(board.serial_input("BL\r"));
    const Micros sent = clock.now();
    // Three bytes: 'B', 'L' and the CR. The input itself moves the clock, so the delay checked
    // next starts after the last byte.
    EXPECT_EQ(sent, 3 * board.config().serial_byte_time);
    EXPECT_EQ(board.next_change(), sent + board.config().bootloader_delay);
    EXPECT_FALSE(board.serial_input("BL\r")) << "the port left with the command";
    // Carries out the pending change; only then can the bootloader's HID device be opened.
    board.settle();
    EXPECT_EQ(board.mode(), BoardMode::Bootloader);
    EXPECT_NE(board.open_hid(), nullptr);
}

TEST(SimBoardSerialInput, RefusedOutsideTheApplicationAndWithTheWriteFault)
{
    VirtualClock clock;
    SimBoard in_bootloader(clock, {.start_in_bootloader = true});
    EXPECT_FALSE(in_bootloader.serial_input("BL\r"));
    // Refused input leaves no line behind, so received_lines() shows only what reached the
    // application.
    EXPECT_TRUE(in_bootloader.received_lines().empty());

    SimBoard unplugged(clock);
    unplugged.unplug();
    EXPECT_FALSE(unplugged.serial_input("BL\r"));
    EXPECT_TRUE(unplugged.received_lines().empty());

    SimBoard deaf(clock);
    deaf.set_faults({.command_write_fails = true});
    EXPECT_FALSE(deaf.serial_input("BL\r"));
    EXPECT_TRUE(deaf.received_lines().empty());
    // The command did not arrive, so the board must not start to leave the application.
    EXPECT_EQ(deaf.mode(), BoardMode::Application);
}

TEST(SimBoardFaults, IgnoredBlIsReceivedAndTheApplicationStaysOnItsPort)
{
    VirtualClock clock;
    SimBoard board(clock);
    board.set_faults({.ignores_bl = true});
    auto port = board.open_serial();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->write_line("BL"));
    ASSERT_TRUE(board.serial_input("BL\r"));
    // One line came through the open port and one as raw bytes; both end up in the same list.
    EXPECT_EQ(board.received_lines(), (std::vector<std::string>{"BL", "BL"}));
    EXPECT_EQ(board.mode(), BoardMode::Application);
    // No change is pending, so the ignored command has not started the way into the bootloader.
    EXPECT_EQ(board.next_change(), std::nullopt);
    EXPECT_TRUE(port->write_line("VERSION")) << "the port is still the same";
}

TEST(SimBoardPlugIn, IntoTheBootloaderEnumeratesItAfterItsDelayWithoutBooting)
{
    VirtualClock clock;
    SimBoard board(clock, {.start_in_bootloader = true});
    // Opened before the unplug, so that the end of the test can show that this session does not
    // come back with the device.
    const auto old = board.open_hid();
    ASSERT_NE(old, nullptr);
    board.unplug();
    EXPECT_EQ(board.next_change(), std::nullopt);

    // Taken before the plug-in, because the delay counts from that moment.
    const Micros plugged = clock.now();
    board.plug_in_to_bootloader();
    EXPECT_EQ(board.mode(), BoardMode::EnteringBootloader);
    EXPECT_FALSE(board.hid_present());
    EXPECT_EQ(board.next_change(), plugged + board.config().bootloader_delay);
    board.settle();
    EXPECT_EQ(board.mode(), BoardMode::Bootloader);
    const auto fresh = board.open_hid();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(old->write_report(HidReport{})) << "the unplug ended the old session";
    // The board came up straight in the bootloader, so the application was not started on the way.
    EXPECT_EQ(board.application_boots(), 0u);
}

TEST(SimBoardPlugIn, IntoTheBootloaderHasNoEffectUnlessOff)
{
    VirtualClock clock;
    SimBoard running(clock);
    running.plug_in_to_bootloader();
    EXPECT_EQ(running.mode(), BoardMode::Application);

    SimBoard booting(clock);
    booting.unplug();
    booting.plug_in();
    // The board is powered but has not finished booting, so it no longer counts as off and the
    // call must change nothing.
    booting.plug_in_to_bootloader();
    booting.settle();
    EXPECT_EQ(booting.mode(), BoardMode::Application);
    // Exactly one boot: the extra call neither stopped the one under way nor started another.
    EXPECT_EQ(booting.application_boots(), 1u);
}

}  // namespace
}  // namespace orv::sim
