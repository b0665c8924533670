// The Linux backend of the device seam: board ttys and bootloader hidraw
// nodes through sysfs, their permissions, and device events.
#pragma once

#include "device/device_access.hpp"
#include "device/linux/board_lock.hpp"
#include "device/linux/hid_transport_linux.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// The boards attached in the sysfs tree at roots.sysfs, with their nodes
// under roots.dev:
// - Application: every tty that the board-port rules accept (find_board_ports_at
//   gives the same ttys), node = dev/<port name>, e.g. "/dev/ttyACM0".
// - Bootloader: every hidraw device whose HID_ID names 04D8:003C, node =
//   dev/hidrawN.
// location = the sysfs name of the USB device the tty or HID device sits on
// (its nearest ancestor with idVendor and idProduct), e.g. "1-2.3": the same
// in both modes; empty when there is none (a HID device on another bus).
// serial_number = that USB device's `serial`, empty when it has none.
// Ordered by location, every number in it by value ("1-2.3" < "1-10"), then
// by node the same way. Whether the nodes exist is not looked at: sysfs tells
// what is attached, denied_access_at what stands in the way of opening
// (`denied` is left empty here).
std::vector<AttachedBoard> list_boards_at(const HidrawRoots& roots);

// Nothing when `node` does not exist (or cannot be looked at), or when this
// process may open it for reading and writing; otherwise, when permission is
// what stands in the way (EACCES or EPERM, judged with the effective ids as
// open() judges), the node's owner and group by name (the numeric id when it
// has none) and its mode & 07777. Links are followed; nothing is opened.
std::optional<DeniedNode> denied_access_at(const std::filesystem::path& node);

// DeviceAccess over the trees at `roots` ("/sys" and "/dev" unless told),
// with the boards' lock files in `lock_dir`.
class DevicesLinux final : public DeviceAccess {
public:
    explicit DevicesLinux(HidrawRoots roots = {}, std::filesystem::path lock_dir = kBoardLockDir);

    // list_boards_at(roots), each node's verdict from denied_access_at.
    std::vector<AttachedBoard> list_boards() override;
    // open_hidraw_node(node).
    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override;
    // A bare name is taken below roots.dev ("ttyACM0" -> "/dev/ttyACM0").
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;
    // open_hidraw_node_exclusive(node).
    Opened<HidTransport> open_bootloader_node(const std::string& node) override;
    // Busy when another program has locked the tty or set TIOCEXCL on it.
    Opened<plot_engine::SerialPort::Impl> open_serial_node(const std::string& port_name) override;
    // hold_board_at(lock_dir, location).
    HoldOutcome hold_board(const std::string& location) override;
    // board_claims_at(lock_dir).
    std::vector<BoardClaim> board_claims() override;

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;

    // platform_device_events(), else PolledEvents.
    std::unique_ptr<DeviceEvents> watch_events() override;
    void pause(std::chrono::milliseconds duration) override;
    std::chrono::nanoseconds now() override;

    // denied_access_at(node), a relative node being taken below roots.dev as
    // open_serial_port takes bare names; nothing for an empty one.
    // DeniedNode::node is the path checked.
    std::optional<DeniedNode> denied_access(const std::string& node) const;

private:
    HidrawRoots roots_;
    std::filesystem::path lock_dir_;
};

}  // namespace orv
