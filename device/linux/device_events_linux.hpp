// Device events on Linux: a libudev monitor on the tty and hidraw subsystems,
// the two kinds of node a board shows up as.
#pragma once

#include "device/device_events.hpp"

#include <chrono>
#include <memory>

namespace orv {

// The netlink group the monitor listens to.
enum class UeventSource {
    Udev,    // udevd's events, sent once its rules have run (node permissions set)
    Kernel,  // the kernel's own uevents, sent as the device is added
};

// Udev when udevd runs (its control socket /run/udev/control exists),
// otherwise Kernel.
UeventSource default_uevent_source();

// Every wait is a poll() on the monitor's descriptor, bounded by the time-out.
// Not for concurrent waits.
class DeviceEventsLinux final : public DeviceEvents {
public:
    // Null when the monitor cannot be had (no netlink socket, or no
    // permission to bind to the group).
    static std::unique_ptr<DeviceEventsLinux> open(UeventSource source);
    ~DeviceEventsLinux() override;

    // True once a tty or hidraw device has been added, removed or changed
    // (any uevent action), or when the socket overran and uevents were lost;
    // every pending uevent has then been taken off the monitor. Uevents of
    // other subsystems (the kernel source delivers them all) are taken off
    // and the wait goes on. False when the time-out passes first, and at
    // once on a poll error other than EINTR.
    bool wait_for_change(std::chrono::milliseconds timeout) override;

    UeventSource source() const noexcept { return source_; }

private:
    struct Monitor;

    DeviceEventsLinux(std::unique_ptr<Monitor> monitor, UeventSource source);

    bool drain();

    std::unique_ptr<Monitor> monitor_;
    UeventSource source_;
};

}  // namespace orv
