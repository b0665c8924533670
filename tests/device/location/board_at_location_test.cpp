// One board among several simulated ones: only the board at the chosen
// location is touched, in either mode, also when several are in their
// bootloaders at once.
#include "device/board_at_location.hpp"

#include "sim/sim_fleet.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Compares the board's memory with the image segment by segment and stops at the first difference.
// Segments outside program memory are skipped, so a difference there does not count.
bool holds(sim::SimBoard& board, const FirmwareImage& image)
{
    for (const FirmwareSegment& segment : image.segments) {
        if (test::in_program_memory(segment)
            && board.bootloader().read_memory(segment.address, segment.data.size()) != segment.data) {
            return false;
        }
    }
    return true;
}

struct LocationCase {
    const char* name;
    bool start_in_bootloader;
    std::size_t boards;
    // Zero-based index into the fleet; the location name counts from one, so 1 selects "sim-2".
    std::size_t chosen;
};

class UpdateAtLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(UpdateAtLocation, OnlyTheChosenBoardChanges)
{
    const LocationCase& c = GetParam();
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, c.boards, {.start_in_bootloader = c.start_in_bootloader});
    BoardAtLocation chosen(fleet, fleet, "sim-" + std::to_string(c.chosen + 1));
    const FirmwareImage image = test::small_image();
    const std::string hex = test::make_hex(image);

    // These two checks show that the view follows the chosen board's mode: a HID device and no
    // port in the bootloader, one port and no HID device in the application, however many boards
    // the fleet has.
    EXPECT_EQ(chosen.hid_device_present(0x04D8, 0x003C), c.start_in_bootloader);
    EXPECT_EQ(chosen.find_board_ports().size(), c.start_in_bootloader ? 0u : 1u);
    ASSERT_EQ(run_update(chosen, hex.data(), hex.size(), nullptr, nullptr, nullptr), UpdateResult::Ok);

    for (std::size_t i = 0; i < c.boards; ++i) {
        SCOPED_TRACE(i);
        sim::SimBoard& board = fleet.board(i);
        board.settle();
        const bool is_chosen = i == c.chosen;
        // Compared with is_chosen rather than merely expected true, so a neighbour that received
        // the image fails the test as well.
        EXPECT_EQ(holds(board, image), is_chosen);
        EXPECT_EQ(board.bootloader().command_count(BootloaderCommand::Erase), is_chosen ? 1u : 0u);
        // The one line goes to a chosen board that starts in its application; a board already in
        // its bootloader gets none.
        EXPECT_EQ(board.received_lines().size(), is_chosen && !c.start_in_bootloader ? 1u : 0u);
        // The condition reads as (is_chosen || !start_in_bootloader). With three boards starting
        // in their bootloaders and index 2 chosen, board 2 ends in its application while 0 and 1
        // stay where they were.
        EXPECT_EQ(board.mode(), is_chosen || !c.start_in_bootloader ? sim::BoardMode::Application
                                                                    : sim::BoardMode::Bootloader);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, UpdateAtLocation,
                         ::testing::Values(LocationCase{"SecondOfTwoInTheirApplications", false, 2, 1},
                                           LocationCase{"FirstOfThreeInTheirApplications", false, 3, 0},
                                           LocationCase{"ThirdOfThreeAllInTheirBootloaders", true, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoardAtLocation, SeesNothingWhereNoBoardIs)
{
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, 2, {.start_in_bootloader = true});
    // Both boards are in their bootloaders with matching ids, so only the location can rule them
    // out.
    BoardAtLocation nowhere(fleet, fleet, "9-9");
    EXPECT_FALSE(nowhere.hid_device_present(0x04D8, 0x003C));
    EXPECT_EQ(nowhere.open_hid_transport(0x04D8, 0x003C), nullptr);
    EXPECT_TRUE(nowhere.find_board_ports().empty());
    // Other ids are never the board's.
    BoardAtLocation first(fleet, fleet, "sim-1");
    EXPECT_FALSE(first.hid_device_present(0x04D8, 0x003D));
    EXPECT_NE(first.open_hid_transport(0x04D8, 0x003C), nullptr);
}

TEST(BoardAtLocation, PortsOfOtherBoardsDoNotOpen)
{
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, 2);
    BoardAtLocation second(fleet, fleet, "sim-2");
    const auto ports = second.find_board_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_name, "COM6");
    // The fleet is the same one, but a port that is not in this location's list is refused even
    // when asked for by name.
    EXPECT_EQ(second.open_serial_port("COM5"), nullptr);
    EXPECT_NE(second.open_serial_port("COM6"), nullptr);
}

}  // namespace
}  // namespace orv
