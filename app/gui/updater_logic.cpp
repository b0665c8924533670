/*
 * Turns window events into calls on MainView and UpdaterHost, with no Win32 call of its own.
 * Commands set the shared firmware path or start a run: the text is loaded, the controls go into
 * their running state, and the host's worker takes over. The run's log, progress, status and
 * result then come back through the on_update functions, and on_update_done ends the running
 * state. Between runs the timer keeps the status line and button in step with the device.
 */
#include "app/gui/updater_logic.hpp"

#include "app/gui/updater_ids.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"
#include "update/result_line.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace orv {

// A fixed array for the window's creation; bundled_label gives the same text.
const char kBundledFirmwareLabel[] = "Bundled firmware, version " ORV_BUNDLED_FIRMWARE_VERSION;

int progress_position(float fraction)
{
    // NaN fails both comparisons; treat it as no progress rather than cast it.
    if (!(fraction > 0.0f)) return 0;
    if (fraction > 1.0f) fraction = 1.0f;
    // The fraction is above 0 and at most 1 here, so the cast cannot leave the bar's range: 0.5
    // gives 500, 0.0005 gives 0.
    return static_cast<int>(fraction * static_cast<float>(kProgressRange));
}

// Rethrows the failure to sort it by type, so `failure` must not be null. The handlers allocate
// strings themselves, hence the outer try.
std::string failed_action_line(std::exception_ptr failure) noexcept
{
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            return "Out of memory: the last action was not completed.";
        } catch (const std::exception& e) {
            return std::string("Unexpected error: ") + e.what();
        } catch (...) {
            return "Unexpected error.";
        }
    } catch (...) {
        return {};  // building the line itself ran out of memory
    }
}

UpdaterLogic::UpdaterLogic(MainView& view, UpdaterHost& host, FirmwareLoader& loader,
                           std::string& firmware_path)
    : view_(view), host_(host), loader_(loader), firmware_path_(firmware_path)
{
}

void UpdaterLogic::on_created()
{
    view_.enable_update_button(false);
    view_.set_status_text(kSearchingText);
}

void UpdaterLogic::on_update_log(std::string_view line) { view_.append_log(line); }

void UpdaterLogic::on_update_progress(float fraction)
{
    view_.show_progress(true);
    view_.set_progress_position(progress_position(fraction));
}

void UpdaterLogic::on_update_status(std::string_view text) { view_.set_status_text(text); }

// Runs for success and failure alike: the button comes back either way, and the result shows only
// in the log line.
void UpdaterLogic::on_update_done(std::int32_t result)
{
    view_.show_progress(false);
    view_.enable_update_button(true);
    view_.append_log(update_result_line(result));
}

void UpdaterLogic::on_command(std::uintptr_t wparam)
{
    switch (static_cast<int>(wparam & 0xFFFF)) {
    case IDC_UPDATE_BUTTON: start_update(firmware_path_); break;
    case IDM_USE_BUILTIN:
        firmware_path_.clear();
        view_.set_firmware_label(kBundledFirmwareLabel);
        view_.append_log(bundled_chosen_line(kBundledFirmwareVersion));
        break;
    case IDM_OPEN_FILE: {
        auto chosen = host_.choose_firmware_file();
        // A cancelled dialog keeps the earlier choice and its label.
        if (!chosen || chosen->empty()) return;
        firmware_path_ = std::move(*chosen);
        const std::string name = file_name_of(firmware_path_);
        view_.set_firmware_label(kFileLabelPrefix + name);
        view_.append_log(kFileChosenPrefix + name);
        break;
    }
    case IDM_ABOUT: host_.show_about(); break;
    default: break;
    }
}

void UpdaterLogic::start_update(const std::string& path)
{
    if (host_.update_running()) return;

    FirmwareLoad load = path.empty() ? loader_.load_embedded() : loader_.load_file(path);
    if (load.failure) {
        view_.append_log(load_failure_text(*load.failure));
        return;
    }

    // The running state is set before the worker starts, so each way out of a failed start has to
    // undo it, as the handler below does.
    view_.enable_update_button(false);
    view_.show_progress(true);
    view_.set_progress_position(0);
    view_.append_log(kStartingText);
    try {
        host_.start_worker(load.text.data(), load.text.size());
    } catch (const std::exception& e) {
        // No run will post WM_UPDATE_DONE, so leave the running state here.
        view_.append_log(std::string("Could not start the update: ") + e.what());
        view_.show_progress(false);
        view_.enable_update_button(true);
    }
}

void UpdaterLogic::on_status_timer()
{
    // During a run the status line belongs to the update, and the device is not polled.
    if (host_.update_running()) return;

    bool changed = false;
    const DeviceState state = host_.poll_device(changed);
    if (!changed) return;

    view_.set_status_text(device_state_text(state));
    if (state != DeviceState::None) {
        view_.enable_update_button(true);
    } else if (!host_.update_running()) {
        view_.enable_update_button(false);
    }
}

}  // namespace orv
