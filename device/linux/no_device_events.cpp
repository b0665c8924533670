// orv::platform_device_events() for builds without libudev (static ones:
// Debian has no static libudev): no events, so callers poll on their own timer.
#include "device/device_events.hpp"

namespace orv {

std::unique_ptr<DeviceEvents> platform_device_events() { return nullptr; }

}  // namespace orv
