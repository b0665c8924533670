// Whether and how a board is attached: probe_device_state and DevicePresenceProbe.
#pragma once

#include "device/device_access.hpp"

#include <cstdint>

namespace orv {

enum class DeviceState : std::int32_t {
    None = 0,        // neither the bootloader nor a board serial port
    Serial = 1,      // no bootloader, at least one board serial port
    Bootloader = 2,  // the HID bootloader, whatever serial ports exist
};

// Asks for the HID bootloader first and lists the serial ports only when it is
// absent. Never throws: a failing enumeration counts as DeviceState::None. The
// first form uses the platform's devices.
DeviceState probe_device_state() noexcept;
DeviceState probe_device_state(DeviceAccess& devices) noexcept;

// Remembers the previous answer, so that the caller redraws only on a change.
class DevicePresenceProbe {
public:
    // Always sets `changed`: true on the first poll and whenever the state
    // differs from the previous poll's.
    DeviceState poll(bool& changed);
    DeviceState poll(DeviceAccess& devices, bool& changed);

    DeviceState last_state = DeviceState::None;
    bool has_last_state = false;

private:
    DeviceState remember(DeviceState current, bool& changed);
};

}  // namespace orv
