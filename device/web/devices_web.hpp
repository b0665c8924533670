// The browser backend of the device seam: the boards this page has been
// granted through WebHID and Web Serial (web_usb.js), waited on through
// Asyncify, on the browser's clock.
#pragma once

#include "device/device_access.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orv {

// One board per page: the browser tells neither a USB path nor, for the
// bootloader, a serial number, and a page is granted its own board. So every
// node has an empty location and serial number (the seam's "not told"),
// and runs take the first granted board by its USB ids, as the window
// program does. Serial ports are named by their place among the granted
// board ports ("serial0", ...), bootloaders by theirs ("hid0", ...).
//
// Every call may suspend the module (Asyncify) while the browser answers;
// the one run of the page calls it, never two at once.
class DevicesWeb final : public DeviceAccess {
public:
    std::vector<AttachedBoard> list_boards() override;
    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;

    // The connect and disconnect events of both APIs.
    std::unique_ptr<DeviceEvents> watch_events() override;
    // The browser's timers (or the embedding's clock), the module suspended.
    void pause(std::chrono::milliseconds duration) override;
    // performance.now() (or the embedding's clock).
    std::chrono::nanoseconds now() override;
};

}  // namespace orv
