/*
 * Asks the devices whether a board is in its bootloader, on a serial port or absent, and tells a
 * polling caller whether that answer changed.
 */
#include "update/presence_probe.hpp"

#include "update/update_workflow.hpp"

namespace orv {

DeviceState probe_device_state(DeviceAccess& devices) noexcept
{
    try {
        if (devices.hid_device_present(kBootloaderVendorId, kBootloaderProductId)) {
            return DeviceState::Bootloader;
        }
        return devices.find_board_ports().empty() ? DeviceState::None : DeviceState::Serial;
    } catch (...) {
        return DeviceState::None;
    }
}

DeviceState DevicePresenceProbe::poll(DeviceAccess& devices, bool& changed)
{
    return remember(probe_device_state(devices), changed);
}

DeviceState DevicePresenceProbe::remember(DeviceState current, bool& changed)
{
    // Without the flag, a first answer of None would equal the initial last_state and go
    // unreported as a change.
    changed = !has_last_state || current != last_state;
    last_state = current;
    has_last_state = true;
    return current;
}

}  // namespace orv
