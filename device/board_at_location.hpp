// One board among several: a DeviceAccess that sees only the devices at one
// USB location, wrapped around the platform's.
#pragma once

#include "device/board_directory.hpp"
#include "device/device_access.hpp"

#include <string>

namespace orv {

// A board keeps its location when it switches between its application and
// its bootloader, so the bootloader that appears after "BL" is found at the
// location the serial port had: two boards in their bootloaders at once are
// never mixed up. Ports and the bootloader are looked up in the directory at
// every call; the pause is the inner one's. Only the board's own ids (the
// bootloader's 04D8:003C) are ever present.
class BoardAtLocation final : public DeviceAccess {
public:
    BoardAtLocation(DeviceAccess& inner, BoardDirectory& directory, std::string location);

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;
    void pause(std::chrono::milliseconds duration) override;

    const std::string& location() const { return location_; }

private:
    std::vector<AttachedBoard> here(AttachedMode mode);

    DeviceAccess& inner_;
    BoardDirectory& directory_;
    const std::string location_;
};

}  // namespace orv
