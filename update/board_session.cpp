#include "update/board_session.hpp"

#include "device/board_ids.hpp"

#include <algorithm>
#include <utility>

namespace orv {

BoardSession::BoardSession(DeviceAccess& devices, SessionOptions options)
    : devices_(devices), options_(std::move(options))
{
}

BoardSession::~BoardSession() = default;

std::vector<AttachedBoard> BoardSession::own_nodes(std::optional<AttachedMode> mode)
{
    std::vector<AttachedBoard> nodes = devices_.list_boards();
    std::erase_if(nodes, [&](const AttachedBoard& node) {
        return (mode && node.mode != *mode) || (options_.location && node.location != *options_.location);
    });
    return nodes;
}

std::optional<DeniedNode> BoardSession::first_denied_node(std::optional<AttachedMode> mode)
{
    for (AttachedBoard& node : own_nodes(mode)) {
        if (node.denied) return std::move(node.denied);
    }
    return std::nullopt;
}

bool BoardSession::bootloader_present()
{
    if (!options_.location) return devices_.hid_device_present(kBootloaderVendorId, kBootloaderProductId);
    return !own_nodes(AttachedMode::Bootloader).empty();
}

bool BoardSession::check_left_in_bootloader()
{
    left_in_bootloader_ = bootloader_present();
    return left_in_bootloader_;
}

// The platform's ports in the platform's order; bound, only those at the location.
std::vector<BoardPort> BoardSession::board_ports()
{
    std::vector<BoardPort> ports = devices_.find_board_ports();
    if (!options_.location) return ports;
    const std::vector<AttachedBoard> nodes = own_nodes(AttachedMode::Application);
    std::erase_if(ports, [&](const BoardPort& port) {
        return std::none_of(nodes.begin(), nodes.end(),
                            [&](const AttachedBoard& node) { return node.port_name == port.port_name; });
    });
    return ports;
}

std::unique_ptr<plot_engine::SerialPort::Impl> BoardSession::open_serial_port(const std::string& port_name)
{
    std::vector<AttachedBoard> nodes;
    if (options_.location || options_.permission_verdict) nodes = own_nodes(AttachedMode::Application);
    const auto node = std::find_if(nodes.begin(), nodes.end(),
                                   [&](const AttachedBoard& n) { return n.port_name == port_name; });
    if (options_.location && node == nodes.end()) return nullptr;
    if (busy_) return nullptr;
    auto opened = devices_.open_serial_node(port_name);
    if (!opened.device && opened.failure == OpenFailure::Busy && options_.busy_verdict) {
        give_up_busy(node != nodes.end() ? node->node : port_name);
        return nullptr;
    }
    // The verdict is the port's own: a busy port, or another board's
    // forbidden one, is no permission problem of this board.
    if (!opened.device && options_.permission_verdict && !denied_ && node != nodes.end())
        denied_ = node->denied;
    return std::move(opened.device);
}

std::unique_ptr<HidTransport> BoardSession::open_bootloader()
{
    if (given_up_) return nullptr;
    std::unique_ptr<HidTransport> transport;
    if (!options_.location) {
        transport = devices_.open_hid_transport(kBootloaderVendorId, kBootloaderProductId);
    } else {
        for (const AttachedBoard& node : own_nodes(AttachedMode::Bootloader)) {
            Opened<HidTransport> opened = devices_.open_bootloader_node(node.node);
            if ((transport = std::move(opened.device))) break;
            if (opened.failure == OpenFailure::Busy && options_.busy_verdict) {
                give_up_busy(node.node);
                return nullptr;
            }
        }
    }
    if (!options_.permission_verdict) return transport;
    if (transport) {
        denied_attempts_ = 0;
        return transport;
    }
    if (auto denied = first_denied_node(AttachedMode::Bootloader)) {
        if (++denied_attempts_ >= options_.grace_attempts) {
            given_up_ = true;
            denied_ = std::move(denied);
        }
    } else {
        denied_attempts_ = 0;
    }
    return nullptr;
}

void BoardSession::give_up_busy(const std::string& node)
{
    given_up_ = true;
    busy_ = BusyBoard{options_.location.value_or(std::string()), node, {}};
}

std::optional<BusyBoard> BoardSession::hold()
{
    if (!options_.location || hold_) return std::nullopt;
    HoldOutcome outcome = devices_.hold_board(*options_.location);
    if (outcome.busy) return BusyBoard{*options_.location, {}, std::move(outcome.holder)};
    hold_ = std::move(outcome.hold);
    return std::nullopt;
}

void BoardSession::pause(std::chrono::milliseconds duration)
{
    if (given_up_) return;
    if (options_.event_pauses) {
        event_pause(duration);
    } else {
        sleep(duration);
    }
}

void BoardSession::sleep(std::chrono::milliseconds duration)
{
    if (options_.location) {
        devices_.pause_board(*options_.location, duration);
    } else {
        devices_.pause(duration);
    }
}

std::chrono::nanoseconds BoardSession::now()
{
    return options_.location ? devices_.board_now(*options_.location) : devices_.now();
}

BoardSession::Look BoardSession::look()
{
    if (!options_.location) return {bootloader_present(), !board_ports().empty()};
    // Bound, one listing tells both: its serial nodes are the ports the
    // board-port rules accept.
    Look seen{false, false};
    for (const AttachedBoard& node : own_nodes(std::nullopt)) {
        (node.mode == AttachedMode::Bootloader ? seen.bootloader : seen.board_port) = true;
    }
    return seen;
}

void BoardSession::event_pause(std::chrono::milliseconds duration)
{
    using std::chrono::nanoseconds;
    if (duration <= std::chrono::milliseconds::zero()) return;
    if (!events_)
        events_ =
            options_.location ? devices_.watch_board_events(*options_.location) : devices_.watch_events();
    const nanoseconds deadline = now() + duration;
    // A device already there when the pause begins is not an arrival: the
    // caller's attempt has just failed with it (e.g. a node it may not open
    // yet), so ending at once would only spend its attempts early.
    Look seen = look();
    for (;;) {
        const nanoseconds left = deadline - now();
        if (left <= nanoseconds::zero()) return;
        if (!events_->wait_for_change(std::chrono::ceil<std::chrono::milliseconds>(left))) {
            // Normally the time is up; should the events have returned early,
            // the rest is slept rather than spun through.
            const nanoseconds rest = deadline - now();
            if (rest > nanoseconds::zero()) sleep(std::chrono::ceil<std::chrono::milliseconds>(rest));
            return;
        }
        const Look current = look();
        if ((current.bootloader && !seen.bootloader) || (current.board_port && !seen.board_port)) return;
        // Gone since the last look counts as absent, so a port that drops
        // and comes back (a restart) is an arrival too.
        seen = current;
    }
}

}  // namespace orv
