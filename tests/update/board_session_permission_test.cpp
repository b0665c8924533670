// The session's permission verdict while the bootloader's node stays
// forbidden for a while (udev not yet done with a fresh node) or for good (no
// rule installed).
#include "update/board_session.hpp"

#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/support/forwarding_devices.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace orv {
namespace {

using namespace std::chrono_literals;

// The simulated board, with its bootloader node forbidden for the first
// `denied_checks` listings that show it (forever with -1). When the denial
// ends, the node opens.
class DenyingDevices final : public test::ForwardingDevices {
public:
    DenyingDevices(sim::SimDevices& inner, sim::SimBoard& board, int denied_checks)
        : ForwardingDevices(inner), board_(board), left_(denied_checks)
    {
        board_.set_faults({.bootloader_open_fails = true});
    }

    std::vector<AttachedBoard> list_boards() override
    {
        std::vector<AttachedBoard> boards = inner_.list_boards();
        for (AttachedBoard& board : boards) {
            if (board.node != "sim-hid0") continue;
            if (left_ == 0) {
                board_.set_faults({});
                continue;
            }
            if (left_ > 0) --left_;
            board.denied = DeniedNode{board.node, "root", "root", 0600};
        }
        return boards;
    }

private:
    sim::SimBoard& board_;
    int left_;
};

struct WatchedRun {
    UpdateResult result;
    std::optional<DeniedNode> denied;
    sim::Micros took;
};

WatchedRun run_watched(int denied_checks)
{
    sim::VirtualClock clock;
    sim::SimBoard board(clock);
    sim::SimDevices inner(board);
    DenyingDevices devices(inner, board, denied_checks);
    BoardSession session(devices,
                         {.location = std::nullopt, .event_pauses = false, .permission_verdict = true});
    const std::string hex = test::make_hex(test::small_image());
    const UpdateResult result = run_update(session, hex.data(), hex.size(), {});
    return {result, session.denied(), clock.now()};
}

TEST(PermissionVerdict, GivesUpTheBootloaderWaitOnceTheNodeStaysForbidden)
{
    const WatchedRun run = run_watched(-1);
    EXPECT_EQ(run.result, UpdateResult::BootloaderNotFound);
    ASSERT_TRUE(run.denied);
    EXPECT_EQ(run.denied->node, "sim-hid0");
    // "BL", the board's restart into its bootloader, then four pauses between
    // the five denied opens: far from the ten seconds of the whole wait.
    EXPECT_LT(run.took, sim::Micros(3s));
}

TEST(PermissionVerdict, NodeThatBecomesOpenableWithinTheGraceIsNoDenial)
{
    const WatchedRun run = run_watched(SessionOptions{}.grace_attempts - 1);
    EXPECT_EQ(run.result, UpdateResult::Ok);
    EXPECT_FALSE(run.denied);
}

}  // namespace
}  // namespace orv
