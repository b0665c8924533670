// Entry point of orv-updater-demo.exe: the same program wired to a simulated
// board on real time, attached as its serial port, so a whole update can be
// watched without hardware.
#include "app/win/updater_app.hpp"
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command)
{
    orv::init_common_controls();
    int exit_code = 1;
    try {
        orv::sim::RealClock clock;
        orv::sim::SimBoard board(clock);
        orv::sim::SimDevices devices(board);
        devices.set_recording(false);  // a long-running demo would only grow the call list
        orv::UpdaterApp app(instance, devices);
        exit_code = orv::run_main_window(app, show_command);
    } catch (...) {
        // Out of memory before the window exists: nothing to show it in.
        return 1;
    }
    orv::discard_pending_update_messages();
    return exit_code;
}
