// Device events on Linux without libudev: the kernel's uevents straight from
// its netlink socket (NETLINK_KOBJECT_UEVENT, group 1). Static builds have
// no libudev to link, and a board's arrival is a kernel uevent all the same.
#pragma once

#include "device/device_events.hpp"
#include "device/posix/unique_fd.hpp"

#include <chrono>
#include <memory>

namespace orv {

// The kernel announces a device before udevd's rules have run, so a node may
// briefly keep its default permissions; the callers retry their opens anyway.
// Not for concurrent waits.
class DeviceEventsNetlink final : public DeviceEvents {
public:
    // Null when the socket cannot be had (no netlink, or binding to the
    // group refused), with errno telling why.
    static std::unique_ptr<DeviceEventsNetlink> open();

    // True once the kernel has told of a tty or hidraw device added, removed
    // or changed (any action), or when the socket overran and uevents were
    // lost; every pending datagram has then been taken. Other subsystems'
    // uevents, and datagrams that are not the kernel's, are taken and the wait
    // goes on. False when the time-out passes first, and at once on a poll
    // error other than EINTR.
    bool wait_for_change(std::chrono::milliseconds timeout) override;

    // The socket, for polling alongside other descriptors; this object owns it.
    int fd() const noexcept { return socket_.get(); }

private:
    explicit DeviceEventsNetlink(UniqueFd socket) noexcept;

    bool drain();

    UniqueFd socket_;
};

}  // namespace orv
