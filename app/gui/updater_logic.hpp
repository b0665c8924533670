// The main window's reactions to timer ticks, update messages, commands and
// firmware loads, written against MainView so they run without Win32.
#pragma once

#include "app/firmware_loading/firmware_loading.hpp"
#include "app/gui/main_view.hpp"
#include "update/presence_probe.hpp"
#include "update/status_texts.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// "Bundled firmware, version " and the bundled firmware's version.
extern const char kBundledFirmwareLabel[];

// What the reactions need from the window besides its controls: the update
// worker, the presence probe, the file dialog and the About box.
class UpdaterHost {
public:
    virtual ~UpdaterHost() = default;

    virtual bool update_running() const = 0;
    // Hands the text to the worker, which copies it before returning. Throws
    // (std::system_error) when the worker thread cannot be started.
    virtual void start_worker(const char* data, std::size_t size) = 0;
    virtual DeviceState poll_device(bool& changed) = 0;
    // The chosen file's full path; empty when the user cancelled.
    virtual std::optional<std::string> choose_firmware_file() = 0;
    // Returns when the box has closed.
    virtual void show_about() = 0;

protected:
    UpdaterHost() = default;
    UpdaterHost(const UpdaterHost&) = delete;
    UpdaterHost& operator=(const UpdaterHost&) = delete;
};

class UpdaterLogic {
public:
    // `firmware_path` is the window's chosen file (empty: the bundled
    // firmware); the reactions read and change it there.
    UpdaterLogic(MainView& view, UpdaterHost& host, FirmwareLoader& loader, std::string& firmware_path);

    // The state right after the window was created.
    void on_created();

    void on_update_log(std::string_view line);
    void on_update_progress(float fraction);
    void on_update_status(std::string_view text);
    void on_update_done(std::int32_t result);

    // The wParam of WM_COMMAND; only its low 16 bits count.
    void on_command(std::uintptr_t wparam);
    void start_update(const std::string& path);
    void on_status_timer();

private:
    MainView& view_;
    UpdaterHost& host_;
    FirmwareLoader& loader_;
    std::string& firmware_path_;
};

// The progress bar position for a fraction: clamped to [0, 1], scaled to
// kProgressRange in single precision and truncated (0.9999 gives 999).
int progress_position(float fraction);

// The log line for a window action that ended with the exception in flight.
// Never throws; empty when even the line cannot be built.
std::string failed_action_line(std::exception_ptr failure) noexcept;

}  // namespace orv
