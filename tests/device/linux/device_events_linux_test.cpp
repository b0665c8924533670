// The libudev monitor against the real kernel: writing "change" to a tty's
// uevent file in sysfs makes the kernel send a uevent, which the monitor must
// see. A raw uevent socket alongside tells whether this
// environment delivers uevents at all; where it does not (containers often
// do not), or sysfs cannot be written, the tests skip and say why.
#include "device/linux/device_events_linux.hpp"

#include "kernel_uevents.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace orv {
namespace {

using namespace std::chrono_literals;

// With udevd the monitor hears of a change only once udevd has passed it on;
// the wait ends when it does.
constexpr auto kMonitorWait = 30s;
using test::changes_seen;
using test::kTty0;

// Drains what is already queued, so that only the test's uevents are left.
void settle(DeviceEvents& events, int raw)
{
    for (int i = 0; i < 100 && events.wait_for_change(0ms); ++i) {
    }
    changes_seen(raw, kTty0, 1000, 0ms);
}

class RealMonitor : public ::testing::Test {
protected:
    // Skips unless `count` changes of the tty reach the raw socket.
    void trigger(DeviceEvents& events, int count)
    {
        settle(events, raw.get());
        for (int i = 0; i < count; ++i) {
            const std::string refused = test::write_change(kTty0);
            if (!refused.empty()) {
                GTEST_SKIP() << refused;
            }
        }
        if (changes_seen(raw.get(), kTty0, count, 1000ms) < count) {
            GTEST_SKIP() << "the kernel's uevents do not reach this network namespace (a container?)";
        }
    }

    void SetUp() override
    {
        raw = test::raw_uevent_socket();
        if (!raw) {
            GTEST_SKIP() << "no kernel uevent socket: " << std::strerror(errno);
        }
    }

    UniqueFd raw;
};

// One test, so that no other test of this program writes to the tty's
// uevent file meanwhile.
TEST_F(RealMonitor, SeesATtyChangeAndTakesEveryPendingUevent)
{
    const auto events = DeviceEventsLinux::open(default_uevent_source());
    ASSERT_NE(events, nullptr);
    trigger(*events, 1);
    if (IsSkipped()) {
        return;
    }
    EXPECT_TRUE(events->wait_for_change(kMonitorWait)) << "with the default source";

    const auto kernel = DeviceEventsLinux::open(UeventSource::Kernel);
    ASSERT_NE(kernel, nullptr);
    // Seen by the raw socket means queued on the monitor's too: the kernel
    // delivers to every member of the group before write() returns.
    trigger(*kernel, 3);
    if (IsSkipped()) {
        return;
    }
    EXPECT_TRUE(kernel->wait_for_change(kMonitorWait));
    EXPECT_FALSE(kernel->wait_for_change(0ms)) << "the other two were left on the monitor";
}

}  // namespace
}  // namespace orv
