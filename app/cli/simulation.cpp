/*
 * Builds the simulated fleet on the first call of fleet() and sums up one board after a run. Later
 * calls return the same fleet, so the choice between virtual and real time is made once. summary()
 * reads the fleet without building it, so fleet() must have been called before.
 */
#include "app/cli/simulation.hpp"

#include "sim/program_memory.hpp"

namespace orv::cli {

Simulation::Simulation(std::size_t boards, bool fast, const sim::BoardConfig& base)
    : boards_(boards), fast_(fast), base_(base)
{
}

sim::SimFleet& Simulation::fleet()
{
    if (!fleet_) {
        if (fast_) {
            clock_ = std::make_unique<sim::VirtualClock>();
        } else {
            clock_ = std::make_unique<sim::RealClock>();
        }
        // Virtual time is each board's own: boards that run at once do not
        // add up their times.
        fleet_ = std::make_unique<sim::SimFleet>(*clock_, boards_, base_, /*own_clocks=*/fast_);
        // The fleet is already stored here, so a hook that itself calls fleet() gets this one back
        // instead of building another.
        if (prepare) prepare(*fleet_);
    }
    return *fleet_;
}

SimulationSummary Simulation::summary(const std::optional<std::string>& location, const FirmwareImage& image,
                                      double wall_seconds)
{
    sim::SimBoard* board = location ? fleet_->board_at(*location) : nullptr;
    if (board == nullptr) board = &fleet_->board(0);
    SimulationSummary summary;
    summary.packets = board->bootloader().packets_received();
    summary.board_seconds = std::chrono::duration<double>(board->clock().now()).count();
    summary.wall_seconds = wall_seconds;
    summary.mode = sim::mode_name(board->mode());
    const sim::MemoryComparison comparison = sim::compare_program_memory(*board, image);
    summary.compared_bytes = comparison.compared;
    summary.matches = comparison.matches();
    return summary;
}

}  // namespace orv::cli
