/*
 * Narrows a wider device access to one USB location by filtering against the board directory.
 * Device lookups take a fresh listing through here(), so a board that changes mode is seen at the
 * next call. The bootloader is opened through the directory by node, while serial ports are listed
 * and opened by the inner access once the directory places their names at the location.
 */
#include "device/board_at_location.hpp"

#include "device/board_ids.hpp"

#include <algorithm>
#include <utility>

namespace orv {
namespace {

bool is_bootloader(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return vendor_id == kBootloaderVendorId && product_id == kBootloaderProductId;
}

}  // namespace

// Both references are kept, not owned: the inner access and the directory must outlive this
// object.
BoardAtLocation::BoardAtLocation(DeviceAccess& inner, BoardDirectory& directory, std::string location)
    : inner_(inner), directory_(directory), location_(std::move(location))
{
}

std::vector<AttachedBoard> BoardAtLocation::here(AttachedMode mode)
{
    std::vector<AttachedBoard> boards = directory_.list_boards();
    std::erase_if(boards, [&](const AttachedBoard& b) { return b.mode != mode || b.location != location_; });
    return boards;
}

bool BoardAtLocation::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return is_bootloader(vendor_id, product_id) && !here(AttachedMode::Bootloader).empty();
}

std::unique_ptr<HidTransport> BoardAtLocation::open_hid_transport(std::uint16_t vendor_id,
                                                                  std::uint16_t product_id)
{
    if (!is_bootloader(vendor_id, product_id)) return nullptr;
    // A listed node may fail to open, so the next entry gets its turn before null is returned.
    for (const AttachedBoard& board : here(AttachedMode::Bootloader)) {
        if (auto transport = directory_.open_bootloader(board.node)) return transport;
    }
    return nullptr;
}

// The platform's ports in the platform's order, but only those at the location.
std::vector<BoardPort> BoardAtLocation::find_board_ports()
{
    const std::vector<AttachedBoard> boards = here(AttachedMode::Application);
    std::vector<BoardPort> ports = inner_.find_board_ports();
    // The inner listing carries no location, so the port name is the link: with only ttyACM1 at
    // this location, ttyACM0 and ttyACM1 shrink to ttyACM1.
    std::erase_if(ports, [&](const BoardPort& port) {
        return std::none_of(boards.begin(), boards.end(),
                            [&](const AttachedBoard& b) { return b.port_name == port.port_name; });
    });
    return ports;
}

std::unique_ptr<plot_engine::SerialPort::Impl> BoardAtLocation::open_serial_port(const std::string& port_name)
{
    const std::vector<AttachedBoard> boards = here(AttachedMode::Application);
    // A name that now sits at another location yields null without reaching the inner access.
    const bool ours = std::any_of(boards.begin(), boards.end(),
                                  [&](const AttachedBoard& b) { return b.port_name == port_name; });
    return ours ? inner_.open_serial_port(port_name) : nullptr;
}

void BoardAtLocation::pause(std::chrono::milliseconds duration) { inner_.pause(duration); }

}  // namespace orv
