// The simulated board's listing follows its mode and keeps its location.
#include "sim/sim_board.hpp"

#include <gtest/gtest.h>

namespace orv::sim {
namespace {

using namespace std::chrono_literals;

// The node follows the mode, but the location given at construction must survive the restart,
// during which the listing is empty.
TEST(SimDirectory, ListsTheBoardInEachModeAtOneLocation)
{
    VirtualClock clock;
    SimBoard board(clock, {.location = "3-1.4", .serial_number = "ORV0042"});
    SimDirectory directory(board);

    auto boards = directory.list_boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].mode, AttachedMode::Application);
    EXPECT_EQ(boards[0].node, "COM5");
    EXPECT_EQ(boards[0].location, "3-1.4");
    EXPECT_EQ(boards[0].serial_number, "ORV0042");

    auto port = board.open_serial();
    ASSERT_NE(port, nullptr);
    // This line sends the board to its bootloader. It leaves the listing at once and comes back
    // only after settle().
    ASSERT_TRUE(port->write_line("BL"));
    port.reset();
    EXPECT_TRUE(directory.list_boards().empty());  // on no bus while it restarts
    board.settle();
    boards = directory.list_boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].mode, AttachedMode::Bootloader);
    EXPECT_EQ(boards[0].node, "sim-hid0");
    EXPECT_EQ(boards[0].location, "3-1.4");
}

TEST(SimDirectory, AccessDeniedFaultDeniesOnlyTheBoardsNodes)
{
    VirtualClock clock;
    SimBoard board(clock);
    SimDirectory directory(board);
    // Without the fault the node is not denied, so the result below comes from the fault alone.
    EXPECT_FALSE(directory.denied_access("COM5"));

    board.set_faults({.access_denied = true});
    const auto denied = directory.denied_access("COM5");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->node, "COM5");
    EXPECT_EQ(denied->mode, 0600u);
    // The board is still in application mode, yet its bootloader node is denied too: the answer
    // depends on the name asked for, not on the current mode. A foreign name such as COM9 is
    // unaffected.
    EXPECT_TRUE(directory.denied_access("sim-hid0"));
    EXPECT_FALSE(directory.denied_access("COM9"));
    EXPECT_EQ(board.open_serial(), nullptr);
}

}  // namespace
}  // namespace orv::sim
