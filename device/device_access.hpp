// The one seam through which an update and the presence probe reach devices.
#pragma once

#include "device/board_ports.hpp"
#include "device/hid_transport.hpp"
#include "device/serial_port.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// Everything the update workflow and the presence probe ask of the outside
// world: the HID bootloader, the board's serial ports, and the passing of time
// between attempts. The platform backend is the default; tests and the demo
// hand in a simulated board. Implementations never throw except when memory
// runs out.
class DeviceAccess {
public:
    virtual ~DeviceAccess() = default;

    virtual bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
    // Null when no matching device could be found and opened.
    virtual std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                             std::uint16_t product_id) = 0;
    // Best candidates first; empty when no board is attached as a serial port.
    virtual std::vector<BoardPort> find_board_ports() = 0;
    // An open, configured port, or null.
    virtual std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) = 0;
    // Blocks the calling thread for at least `duration`.
    virtual void pause(std::chrono::milliseconds duration) = 0;

protected:
    DeviceAccess() = default;
    DeviceAccess(const DeviceAccess&) = delete;
    DeviceAccess& operator=(const DeviceAccess&) = delete;
};

// The real devices of this platform, with a monotonic-clock sleep. Defined by
// the platform backend; lives for the whole process.
DeviceAccess& platform_devices();

}  // namespace orv
