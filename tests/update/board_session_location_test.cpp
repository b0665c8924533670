// A session bound to one board among several simulated ones: only the board
// at the chosen location is touched, in either mode, also when several are in
// their bootloaders at once; and why a board cannot be reached is told for
// that board's own nodes only.
#include "update/board_session.hpp"

#include "sim/sim_fleet.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Compares the image with the board's memory through its simulated bootloader, one segment at a
// time, and stops at the first difference. Segments outside program memory are skipped, so an
// image made up only of those would count as held; the test image needs program data for a false
// result to be possible.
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

// chosen is a zero-based index into the fleet and has to be below boards, or no board in the loop
// would be the chosen one.
struct LocationCase {
    const char* name;
    bool start_in_bootloader;
    std::size_t boards;
    std::size_t chosen;
};

class UpdateAtLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(UpdateAtLocation, OnlyTheChosenBoardChanges)
{
    const LocationCase& c = GetParam();
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, c.boards, {.start_in_bootloader = c.start_in_bootloader});
    // Fleet indices count from 0 but location names from 1, so chosen = 1 binds the session to
    // "sim-2".
    BoardSession chosen(fleet, {.location = "sim-" + std::to_string(c.chosen + 1)});
    const FirmwareImage image = test::small_image();
    const std::string hex = test::make_hex(image);

    // These two checks run before the update because it changes the board's mode. With three
    // boards in their applications the session has to list one port, not three; in its bootloader
    // the chosen board has none.
    EXPECT_EQ(chosen.bootloader_present(), c.start_in_bootloader);
    EXPECT_EQ(chosen.board_ports().size(), c.start_in_bootloader ? 0u : 1u);
    // A failed update ends the test here, since the checks below assume a finished one.
    ASSERT_EQ(run_update(chosen, hex.data(), hex.size(), {}), UpdateResult::Ok);

    for (std::size_t i = 0; i < c.boards; ++i) {
        SCOPED_TRACE(i);
        sim::SimBoard& board = fleet.board(i);
        // Settling carries a board through a pending mode change, so the mode read below is its
        // final one.
        board.settle();
        const bool is_chosen = i == c.chosen;
        // Equality checks both directions: the chosen board must hold the image and every other
        // board must not.
        EXPECT_EQ(holds(board, image), is_chosen);
        EXPECT_EQ(board.bootloader().command_count(BootloaderCommand::Erase), is_chosen ? 1u : 0u);
        // A board started in its application is sent one line to enter its bootloader. One already
        // there gets none, and neither does a neighbour.
        EXPECT_EQ(board.received_lines().size(), is_chosen && !c.start_in_bootloader ? 1u : 0u);
        // In the third case sim-1 and sim-2 stay in their bootloaders while sim-3 ends in its
        // application; in the first two cases all boards end in their applications.
        EXPECT_EQ(board.mode(), is_chosen || !c.start_in_bootloader ? sim::BoardMode::Application
                                                                    : sim::BoardMode::Bootloader);
    }
}

// The chosen board is last of two, first of three and last of three, so always taking the first or
// always the last board found would fail a case. The names become test name suffixes and must stay
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Boards, UpdateAtLocation,
                         ::testing::Values(LocationCase{"SecondOfTwoInTheirApplications", false, 2, 1},
                                           LocationCase{"FirstOfThreeInTheirApplications", false, 3, 0},
                                           LocationCase{"ThirdOfThreeAllInTheirBootloaders", true, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundSession, SeesNothingWhereNoBoardIs)
{
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, 2, {.start_in_bootloader = true});
    // Both boards are in their bootloaders, so the empty answers come from the location matching
    // neither of them. The session for sim-1 further down shows that the same fleet does answer.
    BoardSession nowhere(fleet, {.location = "9-9"});
    EXPECT_FALSE(nowhere.bootloader_present());
    EXPECT_EQ(nowhere.open_bootloader(), nullptr);
    EXPECT_TRUE(nowhere.board_ports().empty());
    BoardSession first(fleet, {.location = "sim-1"});
    EXPECT_TRUE(first.bootloader_present());
    EXPECT_NE(first.open_bootloader(), nullptr);
}

TEST(BoundSession, PortsOfOtherBoardsDoNotOpen)
{
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, 2);
    BoardSession second(fleet, {.location = "sim-2"});
    const auto ports = second.board_ports();
    // Has to be an ASSERT: the next line indexes the vector, which would be undefined if it were
    // empty.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_name, "COM6");
    EXPECT_EQ(second.open_serial_port("COM5"), nullptr);
    EXPECT_NE(second.open_serial_port("COM6"), nullptr);
}

// Board sim-1 is forbidden to this user; the chosen board sim-2 is not. Each
// case would have ended in sim-1's permission problem while the verdict
// looked at every attached board.
struct NeighbourCase {
    const char* name;
    bool neighbour_in_bootloader;  // sim-1's forbidden node is its bootloader, else its serial port
    // Set on sim-2 alone; sim-1 gets access_denied in each case.
    sim::BoardFaults chosen_faults;
    UpdateResult expected;
};

class ForbiddenNeighbour : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(ForbiddenNeighbour, IsNotTheChosenBoardsVerdict)
{
    const NeighbourCase& c = GetParam();
    sim::VirtualClock clock;
    // The chosen board's bootloader takes well over the five attempts of
    // grace to appear.
    sim::SimFleet fleet(clock, 2, {.bootloader_delay = std::chrono::milliseconds(1500)});
    sim::SimBoard& neighbour = fleet.board(0);
    // The switch to the bootloader goes through the neighbour's serial port, so it must come
    // before access is denied below.
    if (c.neighbour_in_bootloader) {
        auto port = neighbour.open_serial();
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->write_line("BL"));
        port.reset();
        neighbour.settle();
        ASSERT_EQ(neighbour.mode(), sim::BoardMode::Bootloader);
    }
    neighbour.set_faults({.access_denied = true});
    fleet.board(1).set_faults(c.chosen_faults);

    // Five attempts 200 ms apart span 800 ms, well short of the 1500 ms sim-2 needs. If sim-1's
    // forbidden bootloader counted, the wait would be given up before sim-2 appeared.
    BoardSession session(fleet, {.location = "sim-2", .event_pauses = true, .permission_verdict = true});
    EXPECT_FALSE(session.first_denied_node());
    const FirmwareImage image = test::small_image();
    const std::string hex = test::make_hex(image);
    EXPECT_EQ(run_update(session, hex.data(), hex.size(), {}), c.expected);
    // The message dereferences denied() without a check because it is evaluated only when the
    // expectation fails, and then there is a node.
    EXPECT_FALSE(session.denied()) << session.denied()->node;
    EXPECT_EQ(neighbour.bootloader().command_count(BootloaderCommand::Erase), 0u);
    if (c.expected == UpdateResult::Ok) {
        fleet.board(1).settle();
        EXPECT_TRUE(holds(fleet.board(1), image));
    }
}

// In the second case NoDevice comes from sim-2's own port failing to open. That is no permission
// problem, so denied() must still be empty.
INSTANTIATE_TEST_SUITE_P(
    Boards, ForbiddenNeighbour,
    ::testing::Values(NeighbourCase{"BootloaderWhileTheChosenOneIsSlow", true, {}, UpdateResult::Ok},
                      NeighbourCase{"SerialPortWhileTheChosenOneIsBusy",
                                    false,
                                    {.serial_open_fails = true},
                                    UpdateResult::NoDevice}),
    [](const auto& info) { return std::string(info.param.name); });

// The chosen board's own forbidden node is the verdict.
TEST(BoundSession, TellsTheChosenBoardsOwnForbiddenNode)
{
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, 2);
    fleet.board(1).set_faults({.access_denied = true});
    BoardSession session(fleet, {.location = "sim-2", .permission_verdict = true});
    // Asked before the update, the session finds the node by looking; after it, denied() has to
    // report the same node as the run's verdict.
    const auto denied = session.first_denied_node();
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->node, "COM6");
    // Both temporary strings live until run_update returns, so the pointer stays valid. The length
    // comes from the second string, which relies on make_hex giving the same text for the same
    // image.
    EXPECT_EQ(run_update(session, test::make_hex(test::small_image()).c_str(),
                         test::make_hex(test::small_image()).size(), {}),
              UpdateResult::NoDevice);
    ASSERT_TRUE(session.denied());
    EXPECT_EQ(session.denied()->node, "COM6");
}

}  // namespace
}  // namespace orv
