// orv-update as a function, so that tests run it in-process: the arguments,
// the streams, the terminal and the devices come from the caller.
#pragma once

#include "device/board_directory.hpp"
#include "device/device_access.hpp"
#include "device/device_events.hpp"
#include "sim/sim_fleet.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::cli {

struct CliContext {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool out_is_terminal = false;
    int terminal_width = 80;
    bool colour = false;

    // The real boards; null where this build has no backend.
    DeviceAccess* devices = nullptr;
    BoardDirectory* directory = nullptr;

    // --simulate: the simulated board's make-up, a look at the board before
    // the update starts (tests set faults there) and one after it has ended.
    sim::BoardConfig simulated_board;
    std::function<void(sim::SimFleet&)> prepare_simulated_board;
    std::function<void(sim::SimFleet&)> inspect_simulated_board;

    // Device events for --watch on the real boards; null: a poll.
    std::function<std::unique_ptr<DeviceEvents>()> make_events;

    // Monotonic time: the elapsed time and the progress bar's rate.
    std::function<std::chrono::steady_clock::duration()> now = [] {
        return std::chrono::steady_clock::now().time_since_epoch();
    };
};

// Runs the command and returns its exit status (see exit_status.hpp).
// args[0] is the program name. Never throws.
int run_cli(const std::vector<std::string>& args, CliContext& context) noexcept;

}  // namespace orv::cli
