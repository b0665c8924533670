// Pauses between attempts that end when the awaited device arrives, woken by
// device events, instead of sleeping out their whole length.
#pragma once

#include "device/device_access.hpp"
#include "device/device_events.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// Monotonic time from an arbitrary start.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;

// steady_clock's time since its epoch.
std::chrono::nanoseconds steady_now();

// A DeviceAccess that forwards every call to `inner`, except that pause(d)
// waits on `events` instead of sleeping. It ends early only when, after an
// event, the board's HID bootloader or a board serial port is present where
// it was absent at the previous look (the pause's start, then each event);
// otherwise it lasts the whole of d on `now` (up to a millisecond more: the
// events' waits take whole milliseconds). So an event that brings
// neither never shortens a pause, callers' attempt counts and longest waits
// stay what they are, and only the waiting between attempts gets shorter.
// Should `events` return false before its time-out, inner.pause sleeps the
// rest. For one thread at a time: `events` has a single consumer. `inner`
// and `events` must outlive it.
class EventPauses final : public DeviceAccess {
public:
    EventPauses(DeviceAccess& inner, DeviceEvents& events, MonotonicNow now = steady_now);

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;
    void pause(std::chrono::milliseconds duration) override;

private:
    struct Look {
        bool bootloader;
        bool board_port;
    };

    Look look();

    DeviceAccess& inner_;
    DeviceEvents& events_;
    MonotonicNow now_;
};

}  // namespace orv
