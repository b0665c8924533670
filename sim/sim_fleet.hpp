// Several simulated boards attached at once, as a computer on a production
// line sees them: one DeviceAccess and one BoardDirectory over all of them.
#pragma once

#include "device/board_directory.hpp"
#include "device/device_access.hpp"
#include "device/device_events.hpp"
#include "sim/sim_board.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace orv::sim {

// `count` boards on one clock. Board i (from 0) is made from `base` with the
// serial port "COM<5+i>", the bootloader node "sim-hid<i>", the location
// "sim-<i+1>", and, when `base` has a serial number, that number with "-<i+1>"
// appended (board 0 keeps it as it is). The listing and the opens see every
// board; binding to one location is the caller's business. Thread-safe.
class SimFleet final : public DeviceAccess, public BoardDirectory, public DeviceEvents {
public:
    SimFleet(Clock& clock, std::size_t count, const BoardConfig& base = {});
    ~SimFleet() override;

    std::size_t size() const { return boards_.size(); }
    SimBoard& board(std::size_t index) { return *boards_.at(index); }
    Clock& clock() const { return clock_; }

    // DeviceAccess: the first board (by location) whose bootloader is present
    // or opens; every board's serial port; a pause on the shared clock.
    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override;
    std::vector<BoardPort> find_board_ports() override;
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override;
    void pause(std::chrono::milliseconds duration) override;

    // BoardDirectory: each board as SimDirectory lists it.
    std::vector<AttachedBoard> list_boards() override;
    std::optional<DeniedNode> denied_access(const std::string& node) override;
    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override;

    // DeviceEvents: sleeps the clock until the next mode change of any board,
    // or the time-out. A change is due only while a board is switching, so
    // this is how a simulated board "arrives".
    bool wait_for_change(std::chrono::milliseconds timeout) override;

private:
    Clock& clock_;
    std::vector<std::unique_ptr<SimBoard>> boards_;
    std::vector<std::unique_ptr<SimDirectory>> listings_;
};

}  // namespace orv::sim
