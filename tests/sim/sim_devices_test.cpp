// The simulated board's listing follows its mode and keeps its location.
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"

#include <gtest/gtest.h>

namespace orv::sim {
namespace {

using namespace std::chrono_literals;

// Follows one board from application to bootloader mode: the node changes from a serial port to a
// HID name, while the location stays the same, so it can identify the board across the restart.
TEST(SimDevicesListing, ListsTheBoardInEachModeAtOneLocation)
{
    VirtualClock clock;
    SimBoard board(clock, {.location = "3-1.4", .serial_number = "ORV0042"});
    SimDevices directory(board);

    auto boards = directory.list_boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].mode, AttachedMode::Application);
    EXPECT_EQ(boards[0].node, "COM5");
    EXPECT_EQ(boards[0].location, "3-1.4");
    EXPECT_EQ(boards[0].serial_number, "ORV0042");

    auto port = board.open_serial();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->write_line("BL"));
    port.reset();
    EXPECT_TRUE(directory.list_boards().empty());  // on no bus while it restarts
    // Lets the restart finish. The listing is a copy taken at the time of the call, so it has to
    // be fetched again afterwards.
    board.settle();
    boards = directory.list_boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].mode, AttachedMode::Bootloader);
    EXPECT_EQ(boards[0].node, "sim-hid0");
    EXPECT_EQ(boards[0].location, "3-1.4");
}

TEST(SimDevicesListing, AccessDeniedFaultDeniesOnlyTheBoardsNodes)
{
    VirtualClock clock;
    SimBoard board(clock);
    SimDevices directory(board);
    ASSERT_EQ(directory.list_boards().size(), 1u);
    EXPECT_FALSE(directory.list_boards()[0].denied);

    board.set_faults({.access_denied = true});
    auto boards = directory.list_boards();
    ASSERT_EQ(boards.size(), 1u);
    const auto denied = boards[0].denied;
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->node, "COM5");
    // Octal: read and write for the owner only.
    EXPECT_EQ(denied->mode, 0600u);
    EXPECT_EQ(board.open_serial(), nullptr);

    // The fault also makes open_serial() return null, so it is lifted while the board is sent to
    // its bootloader, then set again to see the denial name the HID node.
    board.set_faults({});
    auto port = board.open_serial();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->write_line("BL"));
    port.reset();
    board.settle();
    board.set_faults({.access_denied = true});
    boards = directory.list_boards();
    ASSERT_EQ(boards.size(), 1u);
    ASSERT_TRUE(boards[0].denied);
    EXPECT_EQ(boards[0].denied->node, "sim-hid0");
}

}  // namespace
}  // namespace orv::sim
