#include "device/linux/device_events_linux.hpp"

#include "device/posix/posix_io.hpp"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orv {
namespace {

struct UdevUnref {
    void operator()(udev* handle) const noexcept { udev_unref(handle); }
};
struct MonitorUnref {
    void operator()(udev_monitor* handle) const noexcept { udev_monitor_unref(handle); }
};
struct DeviceUnref {
    void operator()(udev_device* handle) const noexcept { udev_device_unref(handle); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using MonitorPtr = std::unique_ptr<udev_monitor, MonitorUnref>;
using DevicePtr = std::unique_ptr<udev_device, DeviceUnref>;

// A storm (a hub full of devices re-enumerating) must not hold one call in
// its drain for ever; what is left wakes the next one.
constexpr int kMaxDrained = 4096;

// Something to take: a message, or a pending error such as an overrun.
bool pending(int fd) noexcept
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

}  // namespace

struct DeviceEventsLinux::Monitor {
    UdevPtr context;  // declared first, so released after the monitor
    MonitorPtr monitor;
};

UeventSource default_uevent_source()
{
    // Without udevd nothing is ever sent to the "udev" group, so a udev
    // monitor would never wake: the case in containers and in a busybox
    // initramfs. The kernel's own uevents carry the same additions and
    // removals, only before any rule has run, so a node may briefly keep its
    // default permissions; the callers retry their opens anyway.
    return ::access("/run/udev/control", F_OK) == 0 ? UeventSource::Udev : UeventSource::Kernel;
}

std::unique_ptr<DeviceEventsLinux> DeviceEventsLinux::open(UeventSource source)
{
    auto handles = std::make_unique<Monitor>();
    handles->context.reset(udev_new());
    if (!handles->context) {
        return nullptr;
    }
    handles->monitor.reset(udev_monitor_new_from_netlink(handles->context.get(),
                                                         source == UeventSource::Udev ? "udev" : "kernel"));
    if (!handles->monitor) {
        return nullptr;
    }
    // Only the nodes the presence checks look at. The usb subsystem would
    // add wake-ups without telling more: a board's tty or hidraw node is
    // added after its USB device, and removed before it.
    udev_monitor* monitor = handles->monitor.get();
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0
        || udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0
        || udev_monitor_enable_receiving(monitor) < 0 || udev_monitor_get_fd(monitor) < 0) {
        return nullptr;
    }
    return std::unique_ptr<DeviceEventsLinux>(new DeviceEventsLinux(std::move(handles), source));
}

DeviceEventsLinux::DeviceEventsLinux(std::unique_ptr<Monitor> monitor, UeventSource source)
    : monitor_(std::move(monitor)), source_(source)
{
}

DeviceEventsLinux::~DeviceEventsLinux() = default;

bool DeviceEventsLinux::drain()
{
    udev_monitor* monitor = monitor_->monitor.get();
    const int fd = udev_monitor_get_fd(monitor);
    bool changed = false;
    for (int taken = 0; taken < kMaxDrained; ++taken) {
        errno = 0;
        const DevicePtr device(udev_monitor_receive_device(monitor));
        // Null for a uevent the filter drops (the kernel's pass the socket
        // filter whatever their subsystem), a malformed one, or an overrun.
        if (device || errno == ENOBUFS) {
            changed = true;
        }
        if (!pending(fd)) {
            break;
        }
    }
    return changed;
}

bool DeviceEventsLinux::wait_for_change(std::chrono::milliseconds timeout)
{
    return wait_to_take(udev_monitor_get_fd(monitor_->monitor.get()), timeout, [this] { return drain(); });
}

std::unique_ptr<DeviceEvents> platform_device_events()
{
    return DeviceEventsLinux::open(default_uevent_source());
}

}  // namespace orv
