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

// Monotonic-clock time, and sleeps that last at least as long as asked: the
// time of every platform backend.
std::chrono::nanoseconds steady_now();
void sleep_at_least(std::chrono::milliseconds duration);

// Events for a platform that tells none: each wait sleeps at most `step`
// and then says "look again".
class PolledEvents final : public DeviceEvents {
public:
    static constexpr std::chrono::milliseconds default_step{200};

    explicit PolledEvents(std::chrono::milliseconds step = default_step) : step_(step) {}
    bool wait_for_change(std::chrono::milliseconds timeout) override;

private:
    std::chrono::milliseconds step_;
};

// This platform's device events; null where none can be had (the backend
// then hands out PolledEvents). Defined by the backend.
std::unique_ptr<DeviceEvents> platform_device_events();

}  // namespace orv
