// The forms that reach this platform's real devices. Kept apart so that code
// which always passes its own DeviceAccess does not pull in a platform backend.
#include "update/presence_probe.hpp"
#include "update/update_workflow.hpp"

namespace orv {

UpdateResult run_update(const char* text, std::size_t length, ProgressFn progress, LogFn log, void* user)
{
    return run_update(platform_devices(), text, length, progress, log, user);
}

UpdateResult run_update_guarded(const char* text, std::size_t length, ProgressFn progress, LogFn log,
                                void* user) noexcept
{
    return run_update_guarded(platform_devices(), text, length, progress, log, user);
}

DeviceState probe_device_state() noexcept
{
    try {
        return probe_device_state(platform_devices());
    } catch (...) {
        return DeviceState::None;
    }
}

DeviceState DevicePresenceProbe::poll(bool& changed) { return poll(platform_devices(), changed); }

}  // namespace orv
