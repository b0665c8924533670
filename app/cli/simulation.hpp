// The simulated boards of --simulate, and the closing line of a run on one.
#pragma once

#include "app/cli/output.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/sim_fleet.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv::cli {

// `boards` boards made from `base` (see SimFleet), on virtual time when
// `fast` (an update then ends at once), else on the real clock. The boards
// are made when first asked for, which a run does only once its firmware
// has been loaded.
class Simulation {
public:
    Simulation(std::size_t boards, bool fast, const sim::BoardConfig& base = {});

    sim::SimFleet& fleet();
    // Whether the boards have been made.
    bool made() const { return fleet_ != nullptr; }
    bool fast() const { return fast_; }

    // Called once as the boards are made, e.g. to give them faults.
    std::function<void(sim::SimFleet&)> prepare;

    // The board at the location (the first one when none or unknown): its
    // packets, its clock, its mode, and its program memory against `image`.
    SimulationSummary summary(const std::optional<std::string>& location, const FirmwareImage& image,
                              double wall_seconds);

private:
    std::size_t boards_;
    bool fast_;
    sim::BoardConfig base_;
    std::unique_ptr<sim::Clock> clock_;
    std::unique_ptr<sim::SimFleet> fleet_;
};

}  // namespace orv::cli
