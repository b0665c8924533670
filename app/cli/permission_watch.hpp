// Telling "the board is there, but this user may not open it" from "there is
// no board": a DeviceAccess around the platform's that asks the board
// directory why an open failed.
#pragma once

#include "device/board_directory.hpp"
#include "device/device_access.hpp"

#include <optional>
#include <string>

namespace orv::cli {

// The first node of the attached boards (at `location`, in `mode`, when
// given) that this user may not open.
std::optional<DeniedNode> first_denied_board_node(BoardDirectory& directory,
                                                  const std::optional<std::string>& location = std::nullopt,
                                                  std::optional<AttachedMode> mode = std::nullopt);

// Forwards every call. When the board's serial port fails to open because of
// its permissions, that is remembered. When the bootloader has appeared but
// its node stays forbidden for `grace_attempts` opens in a row (udev may
// still be applying the rule to a fresh node), the wait for it is given up:
// further opens fail and pauses return at once, so the update ends without
// waiting out its ten seconds, and denied() says why.
class PermissionWatch final : public DeviceAccess {
public:
    static constexpr int default_grace_attempts = 5;  // a second of the workflow's 200 ms attempts

    PermissionWatch(DeviceAccess& inner, BoardDirectory& directory,
                    int grace_attempts = default_grace_attempts);

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;
    void pause(std::chrono::milliseconds duration) override;

    const std::optional<DeniedNode>& denied() const { return denied_; }

private:
    DeviceAccess& inner_;
    BoardDirectory& directory_;
    const int grace_attempts_;
    int denied_attempts_ = 0;
    bool given_up_ = false;
    std::optional<DeniedNode> denied_;
};

// What the user reads when a board node is forbidden: the node, its owner,
// group and mode, and the two ways to be allowed.
std::string permission_help(const DeniedNode& node);

}  // namespace orv::cli
