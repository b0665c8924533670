// SimDevices, the orv::DeviceAccess through which the updater reaches one
// simulated board, and the events of simulated boards.
#pragma once

#include "device/device_access.hpp"
#include "sim/sim_board.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::sim {

// The attached nodes of one board as a listing shows them: its serial port
// or its bootloader, whichever is present.
std::vector<AttachedBoard> attached_nodes(SimBoard& board);

// Device events of simulated boards: a wait sleeps the clock until the next
// due change of a board (that is how a simulated board "arrives") or the
// time-out. A change is due only while a board is switching.
class BoardEvents final : public DeviceEvents {
public:
    using NextChange = std::function<std::optional<Micros>()>;
    BoardEvents(Clock& clock, NextChange next_change);
    bool wait_for_change(std::chrono::milliseconds timeout) override;

private:
    Clock& clock_;
    NextChange next_change_;
};

// One device call as SimDevices saw it, at clock time `at`.
struct DeviceCall {
    Micros at;
    std::string what;  // e.g. "find_board_ports -> 1", "open_hid_transport -> null", "pause 200"
};

// The updater's view of a SimBoard: the listing, the ports, the bootloader,
// events and a pause on the board's clock. Records every call by the board's
// USB ids (the window program's view) and every pause, and the closing of
// every port and transport it handed out, so that tests can see what an
// update did and in which order; the listing and opens by node are not
// recorded. The listing shows its serial port or its bootloader, whichever is
// present, at the board's location; with the access_denied fault both nodes
// are root's, mode 0600. Ports and transports must not outlive it.
// Thread-safe.
class SimDevices final : public DeviceAccess {
public:
    explicit SimDevices(SimBoard& board);
    ~SimDevices() override;

    // Another enumerated serial device, listed before or after the board's own
    // port. It never opens; whether it counts as a board port follows from its
    // names, by the same rules as on a real system.
    void add_port(std::string port_name, std::string friendly_name, std::string hardware_id,
                  bool before_board = false);

    std::vector<AttachedBoard> list_boards() override;
    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override;
    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;
    // BoardEvents over the board.
    std::unique_ptr<DeviceEvents> watch_events() override;
    void pause(std::chrono::milliseconds duration) override;
    std::chrono::nanoseconds now() override;

    std::vector<DeviceCall> calls() const;
    // Just the `what` of each call, in order.
    std::vector<std::string> call_names() const;
    void clear_calls();
    // Off: nothing is recorded (benchmarks).
    void set_recording(bool on);

    SimBoard& board() { return board_; }
    Clock& clock() const { return board_.clock(); }

private:
    class LoggedSerial;
    class LoggedTransport;
    struct ListedPort {
        std::string port_name;
        std::string friendly_name;
        std::string hardware_id;
        bool before_board;
    };

    void record(std::string what);

    SimBoard& board_;
    mutable std::mutex mutex_;
    std::vector<ListedPort> extra_ports_;
    std::vector<DeviceCall> calls_;
    bool recording_ = true;
};

}  // namespace orv::sim
