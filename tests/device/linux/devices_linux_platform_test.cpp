// orv::platform_devices() on Linux: its serial opener reaches real terminals
// and its pause lasts at least as long as asked.
#include "device/device_access.hpp"

#include "device/posix/unique_fd.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace orv {
namespace {

using namespace std::chrono_literals;

// The addresses are compared, so both calls must hand out the very same object, not two alike
// ones.
TEST(LinuxPlatformDevices, OneInstanceForTheProcess) { EXPECT_EQ(&platform_devices(), &platform_devices()); }

TEST(LinuxPlatformDevices, OpensSerialPortsThroughThePosixBackend)
{
    int master_fd = -1;
    int slave_fd = -1;
    ASSERT_EQ(::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
    const UniqueFd master(master_fd);
    const UniqueFd slave(slave_fd);

    // The test's own slave descriptor stays open throughout, so the name ttyname() gives keeps
    // leading to a live terminal while the backend opens it a second time by path.
    const auto port = platform_devices().open_serial_port(::ttyname(slave.get()));
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->write_line("BL"));
    pollfd entry{master.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 20000), 1) << "\"BL\" did not reach the far end";
    char wire[8] = {};
    // write_line ends the line with a carriage return: "BL" is two bytes, so three arrive at the
    // master, and no line feed follows.
    EXPECT_EQ(::read(master.get(), wire, sizeof wire), 3);
    EXPECT_EQ(std::string(wire, 3), "BL\r");

    EXPECT_EQ(platform_devices().open_serial_port("/dev/orv-no-such-tty"), nullptr);
}

TEST(LinuxPlatformDevices, PauseLastsAtLeastTheDuration)
{
    const auto start = std::chrono::steady_clock::now();
    platform_devices().pause(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace orv
