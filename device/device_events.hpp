// Waking a waiting thread when boards come and go, instead of polling.
#pragma once

#include <chrono>
#include <memory>

namespace orv {

class DeviceEvents {
public:
    virtual ~DeviceEvents() = default;

    // True as soon as a device of the kinds a board shows up as (a serial
    // port, a HID device) has been added or removed since the previous call,
    // or since construction; false when `timeout` passes first. May return
    // true for an event that concerns no board: callers look again.
    virtual bool wait_for_change(std::chrono::milliseconds timeout) = 0;

protected:
    DeviceEvents() = default;
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;
};

// This platform's device events; null where none can be had (callers then
// poll on their own timer). Defined by the backend.
std::unique_ptr<DeviceEvents> platform_device_events();

}  // namespace orv
