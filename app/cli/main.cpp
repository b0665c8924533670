// orv-update: the firmware update from the command line, against the board on
// this computer or against a simulated one.
#include "app/cli/cli.hpp"
#include "app/cli/console_window.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/terminal.hpp"
#include "update/doctor.hpp"

#if defined(__linux__)
#include "device/linux/doctor_linux.hpp"
#endif

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    orv::cli::CliContext context;
    context.started = context.now();
    // Before any other thread, which inherits the blocked signals.
    orv::cli::install_interrupt_handler();
    const orv::cli::StreamStyle out = orv::cli::stream_style(stdout);
    context.out_is_terminal = out.cursor_control;
    // Asked again before each drawing of the bar, which follows a resize.
    context.terminal_width = [] { return orv::cli::terminal_width(stdout); };
    context.colour = out.colour;
    context.err_colour = orv::cli::stream_style(stderr).colour;
    context.console = orv::cli::console_facts();
    context.devices = &orv::platform_devices();
#if defined(__linux__)
    context.doctor_facts = [] { return orv::linux_doctor_facts(); };
#elif defined(_WIN32)
    context.doctor_facts = [] {
        return orv::device_doctor_facts(orv::platform_devices(), orv::DoctorPlatform::Windows);
    };
#endif
    return orv::cli::run_cli(std::vector<std::string>(argv, argv + argc), context);
}
