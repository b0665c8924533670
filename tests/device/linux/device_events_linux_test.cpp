// The libudev monitor against the real kernel: writing "change" to a tty's
// uevent file in sysfs makes the kernel send a uevent, which the monitor must
// see. A raw uevent socket alongside tells whether this environment delivers
// uevents at all; where it does not (containers often do not), or sysfs
// cannot be written, the tests skip and say why.
#include "device/linux/device_events_linux.hpp"

#include "device/posix/unique_fd.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTty = "tty0";
// With udevd the monitor hears of a change only once udevd has passed it on;
// the wait ends when it does.
constexpr auto kMonitorWait = 30s;

UniqueFd raw_uevent_socket()
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's uevents
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fd.reset();
    }
    return fd;
}

// How many "change" uevents of the tty the raw socket receives within `timeout`,
// stopping at `wanted`.
int changes_seen(int fd, int wanted, std::chrono::milliseconds timeout)
{
    const std::string header = std::string("change@/devices/virtual/tty/") + kTty;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    while (seen < wanted) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char message[8192];
        const ssize_t size = ::recv(fd, message, sizeof message, 0);
        if (size > 0
            && std::string_view(message, static_cast<std::size_t>(size)).substr(0, header.size()) == header) {
            ++seen;
        }
    }
    return seen;
}

// Empty on success, else why not.
std::string write_change()
{
    const std::string path = std::string("/sys/class/tty/") + kTty + "/uevent";
    std::ofstream file(path);
    file << "change" << std::flush;
    if (!file) {
        return "cannot write \"change\" to " + path + ": " + std::strerror(errno)
               + " (needs root and a writable sysfs)";
    }
    return {};
}

// Drains what is already queued, so that only the test's uevents are left.
void settle(DeviceEvents& events, int raw)
{
    for (int i = 0; i < 100 && events.wait_for_change(0ms); ++i) {
    }
    changes_seen(raw, 1000, 0ms);
}

class RealMonitor : public ::testing::Test {
protected:
    // Skips unless `count` changes of the tty reach the raw socket.
    void trigger(DeviceEvents& events, int count)
    {
        settle(events, raw.get());
        for (int i = 0; i < count; ++i) {
            const std::string refused = write_change();
            if (!refused.empty()) {
                GTEST_SKIP() << refused;
            }
        }
        if (changes_seen(raw.get(), count, 1000ms) < count) {
            GTEST_SKIP() << "the kernel's uevents do not reach this network namespace (a container?)";
        }
    }

    void SetUp() override
    {
        raw = raw_uevent_socket();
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
