// The application object over this machine's devices; linked into the real program only.
#include "app/win/updater_app.hpp"

namespace orv {

UpdaterApp::UpdaterApp(HINSTANCE instance) : UpdaterApp(instance, platform_devices()) {}

}  // namespace orv
