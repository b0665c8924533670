// orv-update as a function, so that tests run it in-process: the arguments,
// the streams, the terminal and the devices come from the caller.
#pragma once

#include "app/cli/console_window.hpp"
#include "app/cli/simulation.hpp"
#include "app/cli/trust.hpp"
#include "device/device_access.hpp"
#include "device/doctor_facts.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::cli {

struct CliContext {
    std::FILE* in = stdin;  // read only for the questions of a console of its own
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // A terminal that takes the progress bar's cursor control.
    bool out_is_terminal = false;
    // Its width now, in columns.
    std::function<int()> terminal_width = [] { return 80; };
    bool colour = false;      // on stdout
    bool err_colour = false;  // on stderr
    // The console the program runs in (see console_window.hpp); none by default.
    ConsoleFacts console;

    // The real boards; null where this build has no backend.
    DeviceAccess* devices = nullptr;
    // What --doctor judges; when empty, the boards of `devices` alone.
    std::function<DoctorFacts()> doctor_facts;
    // What --simulate runs against; made from --boards and --fast when null.
    Simulation* simulation = nullptr;

    // Monotonic time: the elapsed time and the progress bar's rate.
    std::function<std::chrono::steady_clock::duration()> now = [] {
        return std::chrono::steady_clock::now().time_since_epoch();
    };
    // Where installed trusted keys are read from; empty: none.
    std::string trusted_key_folder = default_trusted_key_folder();

    // The program's start on that clock, where every elapsed time counts
    // from; none: when run_cli is called.
    std::optional<std::chrono::steady_clock::duration> started;
    // Calendar time: the start and end of each station record of --report;
    // called from the boards' threads.
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
        return std::chrono::system_clock::now();
    };
};

// Runs the command and returns its exit status (see exit_status.hpp).
// args[0] is the program name. Never throws.
int run_cli(const std::vector<std::string>& args, CliContext& context) noexcept;

}  // namespace orv::cli
