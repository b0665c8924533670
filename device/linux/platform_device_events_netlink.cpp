// orv::platform_device_events() for builds without libudev (static ones:
// Debian has no static libudev): the kernel's uevents over netlink.
#include "device/linux/device_events_netlink.hpp"

namespace orv {

std::unique_ptr<DeviceEvents> platform_device_events() { return DeviceEventsNetlink::open(); }

}  // namespace orv
