// DeviceEventsNetlink against the real kernel: "change" written to a device's
// uevent file in sysfs makes the kernel send that uevent to every socket in
// its group before write() returns, so a raw socket that has seen it means
// the events' socket holds it too. Where the group cannot be bound (EPERM),
// sysfs cannot be written or the uevents do not reach this network namespace
// (containers often keep them out), the tests skip and say why.
#include "device/linux/device_events_netlink.hpp"

#if ORV_LIBUDEV_EVENTS
#include "device/linux/device_events_linux.hpp"
#endif

#include "kernel_uevents.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::kNull;
using test::kTty0;
using test::SysfsDevice;

// Far beyond any wait these tests expect to end by an event: only a hang
// runs into it.
constexpr auto kHangGuard = 20s;

bool refused(int error) { return error == EPERM || error == EACCES; }

bool pending(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

class KernelUevents : public ::testing::Test {
protected:
    void SetUp() override
    {
        events = DeviceEventsNetlink::open();
        if (!events) {
            const int error = errno;
            if (refused(error)) {
                GTEST_SKIP() << "binding to the kernel's uevent group is refused here: "
                             << std::strerror(error);
            }
            FAIL() << "no kernel uevent socket: " << std::strerror(error);
        }
        raw = test::raw_uevent_socket();
        ASSERT_TRUE(raw) << "the events' socket was bound, a second one was not: " << std::strerror(errno);
        // Nothing of before the test: the events' queue and the raw one empty.
        for (int i = 0; i < 100 && (events->wait_for_change(0ms) || pending(events->fd())); ++i) {
        }
        test::changes_seen(raw.get(), kTty0, 1000, 0ms);
    }

    // Skips unless `count` changes of `device` reach the raw socket.
    void trigger(const SysfsDevice& device, int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string why = test::write_change(device);
            if (!why.empty()) {
                GTEST_SKIP() << why;
            }
        }
        if (test::changes_seen(raw.get(), device, count, 1000ms) < count) {
            GTEST_SKIP() << "the kernel's uevents do not reach this network namespace (a container?)";
        }
    }

    std::unique_ptr<DeviceEventsNetlink> events;
    UniqueFd raw;
};

TEST_F(KernelUevents, ATtyChangeWakesAndEveryPendingUeventIsTaken)
{
    trigger(kTty0, 3);
    if (IsSkipped()) return;
    ASSERT_TRUE(pending(events->fd()));
    EXPECT_TRUE(events->wait_for_change(30s));
    EXPECT_FALSE(pending(events->fd())) << "the other two were left on the socket";
    EXPECT_FALSE(events->wait_for_change(0ms));
}

TEST_F(KernelUevents, OtherSubsystemsAreTakenAndTheWaitGoesOn)
{
    trigger(kNull, 2);
    if (IsSkipped()) return;
    ASSERT_TRUE(pending(events->fd()));
    EXPECT_FALSE(events->wait_for_change(0ms)) << "a change of /dev/null (subsystem mem) woke the wait";
    EXPECT_FALSE(pending(events->fd())) << "the uevents of /dev/null were left on the socket";

    // A wait that has taken another subsystem's uevent is still waiting when
    // the tty's comes.
    auto waiting = std::async(std::launch::async, [&] { return events->wait_for_change(kHangGuard); });
    trigger(kNull, 1);
    if (IsSkipped()) {
        trigger(kTty0, 1);  // ends the wait, if uevents come at all
        return;
    }
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (pending(events->fd()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(pending(events->fd())) << "the waiting thread never took the uevent of /dev/null";
    trigger(kTty0, 1);
    EXPECT_TRUE(waiting.get()) << "the wait ended at the uevent of /dev/null";
}

TEST_F(KernelUevents, AnOverrunWakes)
{
    // The smallest receive buffer the kernel allows holds a few uevents: the
    // rest of these overrun it. Only an overrun can wake the wait, for no
    // tty or hidraw uevent is among them.
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(events->fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0)
        << std::strerror(errno);
    trigger(kNull, 64);
    if (IsSkipped()) return;
    EXPECT_TRUE(events->wait_for_change(0ms));
    EXPECT_FALSE(pending(events->fd()));
}

TEST_F(KernelUevents, DatagramsFromProcessesAreIgnored)
{
    sockaddr_nl self{};
    socklen_t length = sizeof self;
    ASSERT_EQ(::getsockname(events->fd(), reinterpret_cast<sockaddr*>(&self), &length), 0)
        << std::strerror(errno);
    ASSERT_NE(self.nl_pid, 0u);
    UniqueFd sender(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    ASSERT_TRUE(sender) << std::strerror(errno);

    // What the kernel would send on a board's arrival, and udevd's message
    // on it, but from this process straight to the events' socket.
    const std::string forged[] = {
        "add@/devices/virtual/tty/ttyORV\0ACTION=add\0DEVPATH=/devices/virtual/tty/ttyORV\0SUBSYSTEM=tty\0"s,
        "libudev\0\xfe\xed\xca\xfe\0\0\0\0ACTION=add\0DEVPATH=/devices/virtual/tty/ttyORV\0SUBSYSTEM=tty\0"s,
    };
    for (const std::string& message : forged) {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = self.nl_pid;
        if (::sendto(sender.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to)
            < 0) {
            if (refused(errno)) {
                GTEST_SKIP() << "sending to a uevent socket needs CAP_NET_ADMIN: " << std::strerror(errno);
            }
            FAIL() << "sendto: " << std::strerror(errno);
        }
    }
    ASSERT_TRUE(pending(events->fd()));
    EXPECT_FALSE(events->wait_for_change(0ms));
    EXPECT_FALSE(pending(events->fd())) << "the forged datagrams were left on the socket";
}

std::atomic<int> signals_caught{0};
extern "C" void count_signal(int) { signals_caught.fetch_add(1); }

TEST_F(KernelUevents, ASignalDoesNotEndTheWait)
{
    trigger(kNull, 1);  // so that the tty's change below, which ends the wait, is sure to come
    if (IsSkipped()) return;
    ASSERT_FALSE(events->wait_for_change(0ms));

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART, though poll() is never restarted anyway
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = events->wait_for_change(kHangGuard); });
    // Into its poll(), most likely; a signal before it proves less, not wrong.
    std::this_thread::sleep_for(100ms);
    const int before = signals_caught.load();
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (signals_caught.load() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // time to return, were EINTR the end of the wait
    trigger(kTty0, 1);
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    if (IsSkipped()) return;
    EXPECT_GT(signals_caught.load(), before);
    EXPECT_TRUE(woke.load()) << "the wait ended at the signal";
}

TEST_F(KernelUevents, TimesOutNoSoonerThanItsTimeOut)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(events->wait_for_change(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(PlatformDeviceEvents, AreLibudevsWhereBuiltWithItElseTheKernelSocket)
{
    const auto events = platform_device_events();
    if (!events && refused(errno)) {
        GTEST_SKIP() << "binding to the kernel's uevent group is refused here: " << std::strerror(errno);
    }
    ASSERT_NE(events, nullptr) << std::strerror(errno);
#if ORV_LIBUDEV_EVENTS
    EXPECT_NE(dynamic_cast<DeviceEventsLinux*>(events.get()), nullptr);
#else
    EXPECT_NE(dynamic_cast<DeviceEventsNetlink*>(events.get()), nullptr);
#endif
}

}  // namespace
}  // namespace orv
