// orv::UpdaterApp: the application object behind the updater's main window.
#pragma once

#include "app/gui/updater_logic.hpp"
#include "app/win/firmware_loader_win.hpp"
#include "device/device_access.hpp"

#include <windows.h>

#include <exception>
#include <memory>
#include <string>

namespace orv {

class DevicePresenceProbe;
class UpdateWorker;

inline constexpr char kMainWindowClassName[] = "OrvFirmwareUpdater";

// One per process, created by the entry point and alive until the message loop
// has ended. Owns the window handles, the log font, the chosen firmware path,
// the presence probe and the update worker; the window's reactions live in
// UpdaterLogic, which works on the controls through a MainView.
class UpdaterApp {
public:
    // The platform's devices.
    explicit UpdaterApp(HINSTANCE instance);
    // Any devices, e.g. a simulated board; they must outlive the object.
    UpdaterApp(HINSTANCE instance, DeviceAccess& devices);
    // Deletes the font, then waits for a running update to end.
    ~UpdaterApp();
    UpdaterApp(const UpdaterApp&) = delete;
    UpdaterApp& operator=(const UpdaterApp&) = delete;

    // Registers the class, creates and shows the window; false on failure.
    bool create_main_window(int show_command);

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

    void on_create();
    void create_controls();
    // Adds the line and CR LF at the end of the log, whatever is selected.
    void append_log(const std::string& line);
    void set_progress(float fraction);
    // Logs why a message's action ended with an exception, where memory allows.
    void log_failed_action(std::exception_ptr failure) noexcept;

    void on_command(WPARAM wparam);
    // Empty path: the bundled firmware.
    void start_update(const std::string& path);
    void on_status_timer();

    HWND main_window() const { return main_window_; }
    const std::string& firmware_path() const { return firmware_path_; }

private:
    class View;
    class Host;

    HINSTANCE instance_;
    HWND main_window_ = nullptr;
    HWND status_line_ = nullptr;
    HWND firmware_label_ = nullptr;
    HWND progress_bar_ = nullptr;
    HWND update_button_ = nullptr;
    HWND log_ = nullptr;
    HMENU menu_bar_ = nullptr;  // destroyed with the window
    HFONT log_font_ = nullptr;
    std::string firmware_path_;
    std::unique_ptr<DevicePresenceProbe> probe_;
    std::unique_ptr<UpdateWorker> worker_;

    DeviceAccess& devices_;
    FirmwareLoaderWin loader_;
    std::unique_ptr<View> view_;
    std::unique_ptr<Host> host_;
    UpdaterLogic logic_;
};

// The entry point's steps around the application object: the common controls
// before it exists, the window and the message loop while it does (returning
// the exit code), and freeing update strings that were still queued for the
// window after it was gone.
void init_common_controls();
int run_main_window(UpdaterApp& app, int show_command);
void discard_pending_update_messages();

}  // namespace orv
