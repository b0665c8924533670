/*
 * Presents several simulated boards as one set of devices, each with its own port, node and
 * location. Calls by USB id take whichever board answers first, calls by port, node or location
 * pick one board, and listings join them all. Time runs in one of two ways, fixed at construction:
 * the boards share the fleet's clock, or each has a virtual clock of its own. That choice decides
 * which events watch_events() hands out and whose time a pause on one board moves.
 */
#include "sim/sim_fleet.hpp"

#include "device/board_ids.hpp"
#include "sim/sim_devices.hpp"

#include <algorithm>
#include <string>

namespace orv::sim {

// The fleet's waits over boards of their own clocks: the board whose change
// comes soonest on its own clock gets there, and the fleet's clock moves by
// as much.
class SimFleet::FleetEvents final : public DeviceEvents {
public:
    explicit FleetEvents(SimFleet& fleet) : fleet_(fleet) {}

    // Compares remaining times, since absolute times of different clocks have no common zero. If
    // one board is at 100 ms with a change due at 400 and another at 900 with one due at 1000, the
    // waits are 300 and 100: the second board's clock and the fleet's move by 100, the first
    // board's stays at 100.
    bool wait_for_change(std::chrono::milliseconds timeout) override
    {
        SimBoard* soonest = nullptr;
        Micros wait{};
        for (const auto& board : fleet_.boards_) {
            const std::optional<Micros> change = board->next_change();
            if (!change) continue;
            // An overdue change counts as a wait of zero; a negative wait would otherwise reach
            // sleep_for().
            const Micros in = std::max(Micros{}, *change - board->clock().now());
            if (soonest == nullptr || in < wait) {
                soonest = board.get();
                wait = in;
            }
        }
        // On a time-out just the fleet's clock moves; the boards' own clocks stay where they are.
        if (soonest == nullptr || wait > timeout) {
            fleet_.clock_.sleep_for(timeout);
            return false;
        }
        soonest->clock().sleep_for(wait);
        fleet_.clock_.sleep_for(wait);
        return true;
    }

private:
    SimFleet& fleet_;
};

// Numbers from i so that lookups by name find one board: the first gets COM5, sim-hid0 and sim-1,
// the second COM6, sim-hid1 and sim-2. A base serial number stays as it is on the first board and
// gets "-2" on the second; an empty one stays empty on all. Other settings are copied unchanged.
SimFleet::SimFleet(Clock& clock, std::size_t count, const BoardConfig& base, bool own_clocks) : clock_(clock)
{
    for (std::size_t i = 0; i < count; ++i) {
        BoardConfig config = base;
        const std::string number = std::to_string(i + 1);
        config.port_name = "COM" + std::to_string(5 + i);
        config.friendly_name = "Orvandelix USB Serial (" + config.port_name + ")";
        config.hid_node = "sim-hid" + std::to_string(i);
        config.location = "sim-" + number;
        if (!base.serial_number.empty() && i > 0) config.serial_number = base.serial_number + "-" + number;
        Clock* board_clock = &clock;
        // The raw pointer stays valid while the vector grows, because each clock is allocated
        // separately.
        if (own_clocks) board_clock = own_clocks_.emplace_back(std::make_unique<VirtualClock>()).get();
        boards_.push_back(std::make_unique<SimBoard>(*board_clock, std::move(config)));
    }
}

SimFleet::~SimFleet() = default;

bool SimFleet::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    if (vendor_id != kBoardVendorId || product_id != kBootloaderProductId) return false;
    return std::any_of(boards_.begin(), boards_.end(),
                       [](const auto& board) { return board->hid_present(); });
}

std::unique_ptr<HidTransport> SimFleet::open_hid_transport(std::uint16_t vendor_id, std::uint16_t product_id)
{
    if (vendor_id != kBoardVendorId || product_id != kBootloaderProductId) return nullptr;
    for (const auto& board : boards_) {
        // Boards that give no transport are passed over, so with several in their bootloader the
        // lowest-numbered one that opens wins.
        if (auto transport = board->open_hid()) return transport;
    }
    return nullptr;
}

std::vector<BoardPort> SimFleet::find_board_ports()
{
    std::vector<PortCandidate> candidates;
    for (const auto& board : boards_) {
        if (board->serial_present()) {
            const BoardConfig& config = board->config();
            candidates.push_back(
                make_port_candidate(config.port_name, config.friendly_name, config.hardware_id));
        }
    }
    return order_board_ports(candidates);
}

std::unique_ptr<plot_engine::SerialPort::Impl> SimFleet::open_serial_port(const std::string& port_name)
{
    for (const auto& board : boards_) {
        // The first match decides, even when that board returns null.
        if (board->config().port_name == port_name) return board->open_serial();
    }
    return nullptr;
}

SimBoard* SimFleet::board_at(const std::string& location)
{
    for (const auto& board : boards_) {
        if (board->config().location == location) return board.get();
    }
    return nullptr;
}

void SimFleet::pause(std::chrono::milliseconds duration) { clock_.sleep_for(duration); }

std::chrono::nanoseconds SimFleet::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now());
}

std::vector<AttachedBoard> SimFleet::list_boards()
{
    std::vector<AttachedBoard> all;
    for (const auto& board : boards_) {
        // The temporary list lives until the loop ends, so its nodes can be moved out.
        for (AttachedBoard& node : attached_nodes(*board))
            all.push_back(std::move(node));
    }
    return all;
}

std::unique_ptr<HidTransport> SimFleet::open_bootloader(const std::string& node)
{
    for (const auto& board : boards_) {
        if (board->config().hid_node == node) return board->open_hid();
    }
    return nullptr;
}

// Compares absolute times, which is meaningful only while all boards share one clock;
// watch_events() uses it in that case.
std::optional<Micros> SimFleet::next_change()
{
    std::optional<Micros> next;
    for (const auto& board : boards_) {
        if (const auto change = board->next_change(); change && (!next || *change < *next)) next = change;
    }
    return next;
}

std::unique_ptr<DeviceEvents> SimFleet::watch_events()
{
    // A fleet of no boards has no own clocks either and takes the shared-clock path, where each
    // wait runs to its time-out.
    if (!own_clocks_.empty()) return std::make_unique<FleetEvents>(*this);
    return std::make_unique<BoardEvents>(clock_, [this] { return next_change(); });
}

// An unknown location falls back to the fleet's clock. With own clocks, pausing one board leaves
// the others and the fleet's clock untouched.
void SimFleet::pause_board(const std::string& location, std::chrono::milliseconds duration)
{
    SimBoard* board = board_at(location);
    (board != nullptr ? board->clock() : clock_).sleep_for(duration);
}

std::chrono::nanoseconds SimFleet::board_now(const std::string& location)
{
    SimBoard* board = board_at(location);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        (board != nullptr ? board->clock() : clock_).now());
}

std::unique_ptr<DeviceEvents> SimFleet::watch_board_events(const std::string& location)
{
    SimBoard* board = board_at(location);
    if (board == nullptr) return watch_events();
    // Captures a bare pointer to a board the fleet owns, so these events must not outlive the
    // fleet.
    return std::make_unique<BoardEvents>(board->clock(), [board] { return board->next_change(); });
}

}  // namespace orv::sim
