// The simulated boards of --simulate, and the closing line of a run on one.
#pragma once

#include "app/cli/output.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/sim_fleet.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>


namespace orv::cli {

// `boards` boards made from `base` (see SimFleet), on virtual time when
// `fast` (an update then ends at once), else on the real clock.
class Simulation {
public:
    Simulation(std::size_t boards, bool fast, const sim::BoardConfig& base = {});

    sim::SimFleet& fleet() { return *fleet_; }
    bool fast() const { return fast_; }

    // The board at the location (the first one when none or unknown): its
    // packets, its clock, its mode, and its program memory against `image`.
    SimulationSummary summary(const std::optional<std::string>& location, const FirmwareImage& image,
                              double wall_seconds);

private:
    bool fast_;
    std::unique_ptr<sim::Clock> clock_;
    std::unique_ptr<sim::SimFleet> fleet_;
};

}  // namespace orv::cli
