/*
 * Forwards device calls to an inner DeviceAccess and, when an open fails, asks the board directory
 * whether a forbidden node explains it. Bootloader denials must repeat before the watch gives up;
 * from then on HID opens fail at once and pauses return immediately, so a caller's retry loop is
 * not held up by waiting. A denied serial port is only recorded. The help text turns a denied node
 * into advice for the user.
 */
#include "app/cli/permission_watch.hpp"

#include <cstdio>

namespace orv::cli {

std::optional<DeniedNode> first_denied_board_node(BoardDirectory& directory,
                                                  const std::optional<std::string>& location,
                                                  std::optional<AttachedMode> mode)
{
    for (const AttachedBoard& board : directory.list_boards()) {
        // An empty filter matches every board, so with neither set the whole list is searched.
        if ((location && board.location != *location) || (mode && board.mode != *mode)) continue;
        if (auto denied = directory.denied_access(board.node)) return denied;
    }
    return std::nullopt;
}

PermissionWatch::PermissionWatch(DeviceAccess& inner, BoardDirectory& directory, int grace_attempts)
    : inner_(inner), directory_(directory), grace_attempts_(grace_attempts)
{
}

bool PermissionWatch::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return inner_.hid_device_present(vendor_id, product_id);
}

std::unique_ptr<HidTransport> PermissionWatch::open_hid_transport(std::uint16_t vendor_id,
                                                                  std::uint16_t product_id)
{
    if (given_up_) return nullptr;
    auto transport = inner_.open_hid_transport(vendor_id, product_id);
    if (transport) {
        denied_attempts_ = 0;
        return transport;
    }
    // Only failed opens with a forbidden bootloader node count, and they must be consecutive: with
    // a grace of 3, two denials, a failure without one and two more denials leave the count at 2.
    if (auto denied = first_denied_board_node(directory_, std::nullopt, AttachedMode::Bootloader)) {
        if (++denied_attempts_ >= grace_attempts_) {
            given_up_ = true;
            denied_ = std::move(denied);
        }
    } else {
        denied_attempts_ = 0;
    }
    return nullptr;
}

std::vector<BoardPort> PermissionWatch::find_board_ports() { return inner_.find_board_ports(); }

std::unique_ptr<plot_engine::SerialPort::Impl> PermissionWatch::open_serial_port(const std::string& port_name)
{
    auto port = inner_.open_serial_port(port_name);
    // The first denial is kept, so later failures skip the search; given_up_ stays unset and HID
    // opens go on.
    if (!port && !denied_)
        denied_ = first_denied_board_node(directory_, std::nullopt, AttachedMode::Application);
    return port;
}

void PermissionWatch::pause(std::chrono::milliseconds duration)
{
    if (!given_up_) inner_.pause(duration);
}

std::string permission_help(const DeniedNode& node)
{
    char mode[8];
    // At least four octal digits, zero-padded: permission bits rw-rw---- read "0660".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.mode));
    return "orv-update: permission denied: " + node.node + " (owner " + node.owner + ", group " + node.group
           + ", mode " + mode
           + ")\n"
             "orv-update: the board is attached, but this user may not open it. Either\n"
             "  install the udev rule, which gives the desktop user and the group plugdev access:\n"
             "    sudo cp 70-orv-update.rules /etc/udev/rules.d/  (from packaging/linux/, or installed\n"
             "    with the package in /usr/lib/udev/rules.d/)\n"
             "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
             "  or, where the rule is installed, add this user to the group plugdev:\n"
             "    sudo usermod -aG plugdev \"$USER\"   (then log in again)\n";
}

}  // namespace orv::cli
