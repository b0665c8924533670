// The real kernel's uevents for the device-events tests: writing an action to
// a device's uevent file in sysfs makes the kernel send that uevent, and a raw
// socket in the kernel's group tells whether this environment delivers them
// at all (containers often do not).
#pragma once

#include "device/posix/unique_fd.hpp"

#include <chrono>
#include <string>

namespace orv::test {

// A device of the tty subsystem and one of another subsystem ("mem": /dev/null).
struct SysfsDevice {
    const char* uevent_file;  // "/sys/class/tty/tty0/uevent"
    const char* devpath;      // "/devices/virtual/tty/tty0"
};
inline constexpr SysfsDevice kTty0{"/sys/class/tty/tty0/uevent", "/devices/virtual/tty/tty0"};
inline constexpr SysfsDevice kNull{"/sys/class/mem/null/uevent", "/devices/virtual/mem/null"};

// Bound to the kernel's uevent group; invalid, with errno set, when it cannot be.
UniqueFd raw_uevent_socket();

// How many "change" uevents of `device` `fd` receives within `timeout`,
// stopping at `wanted`; other uevents are taken and not counted.
int changes_seen(int fd, const SysfsDevice& device, int wanted, std::chrono::milliseconds timeout);

// Makes the kernel send a "change" uevent of `device`. Empty on success,
// else why not.
std::string write_change(const SysfsDevice& device);

}  // namespace orv::test
