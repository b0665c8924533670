// The claim on a board on Windows: a named mutex per location, which belongs
// to the thread that took it, against a second run on another thread.
#include "device/device_access.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <string>

namespace orv {
namespace {

// A location of this test's own, so that no other run's claim is met.
std::string test_location(const char* what)
{
    return std::string("orv-test-") + what + "-" + std::to_string(GetCurrentProcessId());
}

struct Attempt {
    bool held = false;
    bool busy = false;
};

// A claim on a thread of its own, let go there, where the mutex was taken.
Attempt hold_on_another_thread(const std::string& location)
{
    return std::async(std::launch::async,
                      [&] {
                          const HoldOutcome outcome = platform_devices().hold_board(location);
                          return Attempt{outcome.hold != nullptr, outcome.busy};
                      })
        .get();
}

TEST(BoardHoldWin, SecondClaimOfALocationIsBusyUntilTheFirstEnds)
{
    const std::string location = test_location("busy");
    HoldOutcome first = platform_devices().hold_board(location);
    ASSERT_NE(first.hold, nullptr);

    const Attempt second = hold_on_another_thread(location);
    EXPECT_FALSE(second.held);
    EXPECT_TRUE(second.busy);

    // Another board is another claim; backslashes of a location path do not
    // make a mutex name of another namespace.
    EXPECT_TRUE(hold_on_another_thread(test_location("other") + "\\USB(2)").held);

    first.hold.reset();
    const Attempt again = hold_on_another_thread(location);
    EXPECT_FALSE(again.busy);
    EXPECT_TRUE(again.held);
}

// A claim whose owner has ended without letting go (a thread here, a whole
// process as well) is free: the system hands the abandoned mutex on.
TEST(BoardHoldWin, ClaimOfAnEndedOwnerIsFree)
{
    const std::string location = test_location("abandoned");
    std::async(std::launch::async, [&] {
        HoldOutcome held = platform_devices().hold_board(location);
        ASSERT_NE(held.hold, nullptr);
        static_cast<void>(held.hold.release());  // the thread ends still owning it
    }).get();
    const HoldOutcome after = platform_devices().hold_board(location);
    EXPECT_FALSE(after.busy);
    EXPECT_NE(after.hold, nullptr);
}

}  // namespace
}  // namespace orv
