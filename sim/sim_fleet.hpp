// Several simulated boards attached at once, as a computer on a production
// line sees them: one DeviceAccess over all of them.
#pragma once

#include "device/device_access.hpp"
#include "sim/sim_board.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace orv::sim {

// `count` boards on one clock, or with `own_clocks` each on a virtual clock of
// its own, so that its time is that of its own run, however many boards run
// at once; `clock` is then the fleet's, for unbound pauses and waits. Board
// i (from 0) is made from `base` with the
// serial port "COM<5+i>", the bootloader node "sim-hid<i>", the location
// "sim-<i+1>", and, when `base` has a serial number, that number with "-<i+1>"
// appended (board 0 keeps it as it is). The listing and the opens see every
// board; binding to one location is the session's business. Thread-safe.
class SimFleet final : public DeviceAccess {
public:
    SimFleet(Clock& clock, std::size_t count, const BoardConfig& base = {}, bool own_clocks = false);
    ~SimFleet() override;

    std::size_t size() const { return boards_.size(); }
    SimBoard& board(std::size_t index) { return *boards_.at(index); }
    // The board at `location`, or null.
    SimBoard* board_at(const std::string& location);
    Clock& clock() const { return clock_; }

    // Each board as attached_nodes lists it, in board order.
    std::vector<AttachedBoard> list_boards() override;
    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;

    // The first board (by location) whose bootloader is present or opens;
    // every board's serial port.
    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;

    // BoardEvents over the next change of any board. With clocks of their
    // own, a wait that a board's change ends moves that board's clock to it.
    std::unique_ptr<DeviceEvents> watch_events() override;
    // On the fleet's clock.
    void pause(std::chrono::milliseconds duration) override;
    std::chrono::nanoseconds now() override;
    // On the clock of the board at the location (the fleet's when unknown).
    void pause_board(const std::string& location, std::chrono::milliseconds duration) override;
    std::chrono::nanoseconds board_now(const std::string& location) override;
    std::unique_ptr<DeviceEvents> watch_board_events(const std::string& location) override;

    // The earliest due change of any board; none when all are settled.
    std::optional<Micros> next_change();

private:
    class FleetEvents;

    Clock& clock_;
    std::vector<std::unique_ptr<VirtualClock>> own_clocks_;
    std::vector<std::unique_ptr<SimBoard>> boards_;
};

}  // namespace orv::sim
