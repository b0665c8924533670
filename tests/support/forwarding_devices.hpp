// A DeviceAccess that passes every call to another, for test doubles that
// change or watch only a few of them.
#pragma once

#include "device/device_access.hpp"

namespace orv::test {

class ForwardingDevices : public DeviceAccess {
public:
    explicit ForwardingDevices(DeviceAccess& inner) : inner_(inner) {}

    std::vector<AttachedBoard> list_boards() override { return inner_.list_boards(); }
    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override
    {
        return inner_.open_bootloader(node);
    }
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override
    {
        return inner_.open_serial_port(port_name);
    }
    // The opens that tell why are left to their defaults, which go through
    // the two above: a double that changes those is heard either way.
    HoldOutcome hold_board(const std::string& location) override { return inner_.hold_board(location); }
    std::vector<BoardClaim> board_claims() override { return inner_.board_claims(); }
    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        return inner_.hid_device_present(vendor_id, product_id);
    }
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override
    {
        return inner_.open_hid_transport(vendor_id, product_id);
    }
    std::vector<BoardPort> find_board_ports() override { return inner_.find_board_ports(); }
    std::unique_ptr<DeviceEvents> watch_events() override { return inner_.watch_events(); }
    void pause(std::chrono::milliseconds duration) override { inner_.pause(duration); }
    std::chrono::nanoseconds now() override { return inner_.now(); }
    void pause_board(const std::string& location, std::chrono::milliseconds duration) override
    {
        inner_.pause_board(location, duration);
    }
    std::chrono::nanoseconds board_now(const std::string& location) override
    {
        return inner_.board_now(location);
    }
    std::unique_ptr<DeviceEvents> watch_board_events(const std::string& location) override
    {
        return inner_.watch_board_events(location);
    }

protected:
    DeviceAccess& inner_;
};

}  // namespace orv::test
