// Entry point of orv-updater.exe: the updater on this machine's devices.
#include "app/win/updater_app.hpp"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command)
{
    orv::init_common_controls();
    int exit_code = 1;
    try {
        orv::UpdaterApp app(instance);
        exit_code = orv::run_main_window(app, show_command);
        // Leaving the block waits for a running update.
    } catch (...) {
        // Out of memory before the window exists: nothing to show it in.
        return 1;
    }
    orv::discard_pending_update_messages();
    return exit_code;
}
