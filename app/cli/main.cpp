// orv-update: the firmware update from the command line, against the board on
// this computer or against a simulated one.
#include "app/cli/cli.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/terminal.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    orv::cli::CliContext context;
    context.started = context.now();
    orv::cli::install_interrupt_handler();
    context.out_is_terminal = orv::cli::is_terminal(stdout);
    context.terminal_width = orv::cli::terminal_width(stdout);
    context.colour = orv::cli::colour_wanted(stdout);
    context.devices = &orv::platform_devices();
    return orv::cli::run_cli(std::vector<std::string>(argv, argv + argc), context);
}
