// Entry point of orv-updater.exe: the updater on this machine's devices.
#include "app/win/updater_app.hpp"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command)
{
    orv::init_common_controls();
    int exit_code = 1;
    {
        orv::UpdaterApp app(instance);
        exit_code = orv::run_main_window(app, show_command);
    }  // waits for a running update
    orv::discard_pending_update_messages();
    return exit_code;
}
