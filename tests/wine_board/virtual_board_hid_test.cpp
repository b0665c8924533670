// The Windows device layer against the virtual ORV board: SetupAPI and
// HID.DLL find the board's bootloader that orvboard.sys puts on Wine's device
// stack, and whole updates run through HidTransportWin and Wine's HID class
// driver; the board's serial side is found as its COM port and takes "BL"
// through a pty. Needs a prefix from tools/wine-board-prefix.sh and, for the
// serial side, tools/wine-board-serial.py around the test.
#include "bootloader/flash.hpp"
#include "bootloader/protocol.hpp"
#include "device/board_ports.hpp"
#include "device/device_access.hpp"
#include "device/hid_devices.hpp"
#include "device/win/hid_transport_win.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/wine_hid/driver/board_link.h"
#include "sim/wine_hid/virtual_board.hpp"
#include "tests/wine_board/board_test_support.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orv {
namespace {

using test::bundled_image;
using test::bundled_text;
using test::wait_until;

using namespace std::chrono_literals;
using sim::VirtualBoard;
using sim::VirtualBoardOptions;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kVendor = 0x04D8;
constexpr std::uint16_t kBootloader = 0x003C;
using test::kDeviceWait;
using test::kDriverWait;
// For the board's answer through the HID stack: it ends the wait, so only a
// hang comes near this.
constexpr std::uint32_t kAnswerWaitMs = 30000;

bool bootloader_present() { return hid_device_present(kVendor, kBootloader); }
bool board_port_listed() { return !find_board_ports().empty(); }

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

VirtualBoardOptions in_bootloader(bool plugged = true)
{
    VirtualBoardOptions options;
    options.board.start_in_bootloader = true;
    options.plugged = plugged;
    return options;
}

// Each test starts with no board on the bus: the one an earlier test left
// goes when its emulator does, a little later.
class VirtualBoardHid : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(wait_until([] { return !bootloader_present() && !board_port_listed(); }, kDeviceWait))
            << "a board of an earlier test is still on the bus";
    }

    // The emulator, connected to the driver, with its devices reported.
    std::unique_ptr<VirtualBoard> start(const VirtualBoardOptions& options)
    {
        auto board = std::make_unique<VirtualBoard>(options);
        EXPECT_TRUE(board->wait_for_driver(kDriverWait))
            << "orvboard.sys did not connect within " << kDriverWait.count() << " s: is it installed?";
        return board;
    }

    std::unique_ptr<HidTransport> open_when_present()
    {
        EXPECT_TRUE(wait_until(bootloader_present, kDeviceWait)) << "the bootloader did not appear";
        return open_hid_transport(kVendor, kBootloader);
    }
};

TEST_F(VirtualBoardHid, PresenceFollowsTheBoardsModeAndCable)
{
    struct Case {
        const char* name;
        bool in_bootloader;
        bool plugged;
        std::uint8_t reported;
    };
    const Case cases[] = {
        {"bootloader, plugged", true, true, ORV_PRESENT_BOOTLOADER},
        {"bootloader, unplugged", true, false, 0},
        {"application without a serial side", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_until([] { return !bootloader_present(); }, kDeviceWait));
        VirtualBoardOptions options;
        options.board.start_in_bootloader = c.in_bootloader;
        options.plugged = c.plugged;
        const auto board = start(options);
        ASSERT_TRUE(board->wait_for_reported(c.reported, kDeviceWait));
        const bool expected = c.reported != 0;
        // The driver has been told; the device follows within Wine's enumeration time.
        EXPECT_TRUE(wait_until([&] { return bootloader_present() == expected; }, kDeviceWait));
        EXPECT_EQ(find_hid_devices(kVendor, kBootloader).size(), expected ? 1u : 0u);
        // Wine's own HID devices are not disturbed.
        EXPECT_TRUE(hid_device_present(0x845E, 0x0001));
    }
}

TEST_F(VirtualBoardHid, PlugAndUnplugComeAndGo)
{
    const auto board = start(in_bootloader(false));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        board->plug();
        EXPECT_TRUE(wait_until(bootloader_present, kDeviceWait)) << "did not appear";
        board->unplug();
        EXPECT_TRUE(wait_until([] { return !bootloader_present(); }, kDeviceWait)) << "did not go";
    }
}

TEST_F(VirtualBoardHid, OpensWithTheBoardsIdsAndReportLengths)
{
    const auto board = start(in_bootloader());
    const auto transport = open_when_present();
    ASSERT_NE(transport, nullptr);
    const auto* win = dynamic_cast<const HidTransportWin*>(transport.get());
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->input_report_length(), 65);
    EXPECT_EQ(win->output_report_length(), 65);

    const auto devices = find_hid_devices(kVendor, kBootloader);
    ASSERT_EQ(devices.size(), 1u);
    // The shape of a real board's device path.
    EXPECT_EQ(devices[0].path.rfind("\\\\?\\hid#vid_04d8&pid_003c#", 0), 0u) << devices[0].path;
    EXPECT_EQ(open_hid_transport(kVendor, 0x003D), nullptr);
}

TEST_F(VirtualBoardHid, QueryTravelsThroughTheHidStackBothWays)
{
    const auto board = start(in_bootloader());
    const auto transport = open_when_present();
    ASSERT_NE(transport, nullptr);

    constexpr int kQueries = 200;
    const auto start_time = Clock::now();
    for (int i = 0; i < kQueries; ++i) {
        ASSERT_TRUE(transport->write_report(make_command_packet(BootloaderCommand::Query))) << i;
        const auto answer = transport->read_report(kAnswerWaitMs);
        ASSERT_TRUE(answer.has_value()) << "query " << i << " unanswered";
        const auto regions = parse_query_response(*answer);
        ASSERT_EQ(regions.size(), sim::default_memory_map().size()) << i;
        EXPECT_EQ(regions[0].address, 0x1000u);
        EXPECT_EQ(regions[0].length, 0x1F000u);
    }
    std::printf("query round trip through the HID stack: %.3f ms (the board answers a frame after each)\n",
                seconds_since(start_time) * 1000.0 / kQueries);
    EXPECT_EQ(board->board().bootloader().command_count(BootloaderCommand::Query), std::uint64_t{kQueries});
    EXPECT_TRUE(board->board().bootloader().violations().empty());
}

TEST_F(VirtualBoardHid, FlashImageWritesTheBundledFirmware)
{
    const FirmwareImage image = bundled_image();
    const auto board = start(in_bootloader());
    const auto transport = open_when_present();
    ASSERT_NE(transport, nullptr);

    float last = -1.0f;
    const auto start_time = Clock::now();
    ASSERT_NO_THROW(
        flash_image(image, *transport, [&](float fraction, const std::string&) { last = fraction; }));
    std::printf("flash_image of the bundled firmware through the HID stack: %.2f s\n",
                seconds_since(start_time));
    EXPECT_EQ(last, 1.0f);

    const auto comparison = sim::compare_program_memory(board->board(), image);
    EXPECT_TRUE(comparison.matches()) << sim::describe(comparison);
    EXPECT_EQ(comparison.compared, 35022u);
    EXPECT_TRUE(board->board().bootloader().violations().empty());
    // Reset: the board restarts, and without a serial side nothing comes back.
    EXPECT_TRUE(wait_until([] { return !bootloader_present(); }, kDeviceWait));
    EXPECT_FALSE(transport->write_report(make_command_packet(BootloaderCommand::Query)));
}

// The board vanishes while it is being programmed, at several points.
TEST_F(VirtualBoardHid, RemovalDuringProgrammingFailsTheWorkflowWithProgramFailed)
{
    const std::string text = bundled_text();
    // Packets: 0 query, 1 erase, 2 erase-wait query, then programming.
    for (const std::uint64_t packet : {3u, 200u, 600u}) {
        SCOPED_TRACE(packet);
        ASSERT_TRUE(wait_until([] { return !bootloader_present(); }, kDeviceWait));
        const auto board = start(in_bootloader());
        sim::BoardFaults faults;
        faults.bootloader.unplug_at_packet = packet;
        board->board().set_faults(faults);
        ASSERT_TRUE(wait_until(bootloader_present, kDeviceWait));

        std::vector<std::string> log;
        const auto start_time = Clock::now();
        const UpdateResult result = run_update(
            text.data(), text.size(), nullptr,
            [](const char* line, void* user) {
                static_cast<std::vector<std::string>*>(user)->push_back(line);
            },
            &log);
        std::printf("unplugged at packet %llu: the update ended after %.2f s\n",
                    static_cast<unsigned long long>(packet), seconds_since(start_time));
        EXPECT_EQ(result, UpdateResult::ProgramFailed);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Flash failed: program send failed");
        EXPECT_EQ(board->board().bootloader().packets_received(), packet + 1);
        EXPECT_TRUE(wait_until([] { return !bootloader_present(); }, kDeviceWait));
    }
}

// Unplugged between two transfers: both directions fail on the old handle
// (through the removal, not a time-out: the read waits far longer than the
// test's own limit), and the board plugged in again opens afresh.
TEST_F(VirtualBoardHid, OldHandleFailsAfterRemovalAndTheBoardOpensAgain)
{
    const auto board = start(in_bootloader());
    const auto old_transport = open_when_present();
    ASSERT_NE(old_transport, nullptr);
    ASSERT_TRUE(old_transport->write_report(make_command_packet(BootloaderCommand::Query)));
    ASSERT_TRUE(old_transport->read_report(kAnswerWaitMs).has_value());

    board->unplug();
    ASSERT_TRUE(wait_until([] { return !bootloader_present(); }, kDeviceWait));
    const auto start_time = Clock::now();
    EXPECT_FALSE(old_transport->write_report(make_command_packet(BootloaderCommand::Query)));
    EXPECT_EQ(old_transport->read_report(600000), std::nullopt);
    std::printf("transfers on the removed device failed after %.3f s\n", seconds_since(start_time));

    board->plug();
    const auto new_transport = open_when_present();
    ASSERT_NE(new_transport, nullptr);
    ASSERT_TRUE(new_transport->write_report(make_command_packet(BootloaderCommand::Query)));
    EXPECT_TRUE(new_transport->read_report(kAnswerWaitMs).has_value());
    EXPECT_FALSE(old_transport->write_report(make_command_packet(BootloaderCommand::Query)));
}

VirtualBoardOptions in_application()
{
    VirtualBoardOptions options;
    options.board.start_in_bootloader = false;
    options.serial_side = true;
    return options;
}

TEST_F(VirtualBoardHid, SerialSideIsListedAndOpensAsTheBoardsComPort)
{
    const auto board = start(in_application());
    ASSERT_TRUE(board->wait_for_reported(ORV_PRESENT_SERIAL, kDeviceWait));
    ASSERT_TRUE(wait_until(board_port_listed, kDeviceWait)) << "find_board_ports lists nothing";
    const std::vector<BoardPort> ports = find_board_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_name, "COM5");
    EXPECT_EQ(ports[0].friendly_name, "Orvandelix USB Serial (COM5)");
    EXPECT_FALSE(bootloader_present());

    ASSERT_TRUE(wait_until([&] { return board->serial_relay_connected(); }, kDeviceWait))
        << "no pty relay: run the test under tools/wine-board-serial.py";
    const auto port = platform_devices().open_serial_port("COM5");
    ASSERT_NE(port, nullptr) << "COM5 did not open";
    // Another line first: the application ignores it and stays.
    ASSERT_TRUE(port->write_line("VERSION"));
    ASSERT_TRUE(wait_until([&] { return board->serial_lines().size() == 1; }, kDeviceWait));
    EXPECT_TRUE(board_port_listed());
    ASSERT_TRUE(port->write_line("BL"));
    port->close();
    // "BL" drops the serial side; the bootloader enumerates after the board's delay.
    EXPECT_TRUE(wait_until(bootloader_present, kDeviceWait));
    EXPECT_FALSE(board_port_listed());
    EXPECT_EQ(board->serial_lines(), (std::vector<std::string>{"VERSION", "BL"}));
}

// The production workflow, start to end: the COM port, "BL", the bootloader,
// the flash, the Reset and the application back on its port.
TEST_F(VirtualBoardHid, WholeLifeCycleThroughTheProductionWorkflow)
{
    const std::string text = bundled_text();
    const auto board = start(in_application());
    ASSERT_TRUE(wait_until(board_port_listed, kDeviceWait));
    ASSERT_TRUE(wait_until([&] { return board->serial_relay_connected(); }, kDeviceWait))
        << "no pty relay: run the test under tools/wine-board-serial.py";

    std::vector<std::string> log;
    const auto start_time = Clock::now();
    const UpdateResult result = run_update(
        text.data(), text.size(), nullptr,
        [](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
        &log);
    std::printf("the whole update (serial port, bootloader, flash, restart) through run_update: %.2f s\n",
                seconds_since(start_time));
    EXPECT_EQ(result, UpdateResult::Ok);
    for (const std::string& line : log) {
        ADD_FAILURE() << "logged: " << line;  // a clean run logs nothing: no "may still be restarting"
    }
    EXPECT_EQ(board->board().received_lines(), std::vector<std::string>{"BL"});
    EXPECT_EQ(board->board().application_boots(), 1u);
    const auto comparison = sim::compare_program_memory(board->board(), bundled_image());
    EXPECT_TRUE(comparison.matches()) << sim::describe(comparison);
    EXPECT_TRUE(board_port_listed());
    EXPECT_FALSE(bootloader_present());
}

TEST(VirtualBoardPipe, ASecondEmulatorIsRefusedWithAClearError)
{
    const VirtualBoard first(in_bootloader(false));
    try {
        const VirtualBoard second(in_bootloader(false));
        ADD_FAILURE() << "a second emulator took the pipe";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("another virtual board"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace orv
