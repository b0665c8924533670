// MainView: the six things the main window's reactions do to its controls.
#pragma once

#include <string_view>

namespace orv {

// Every reaction of the main window is made of these operations, so the
// reactions run against the Win32 controls in the program and against a
// recording implementation in tests.
class MainView {
public:
    virtual ~MainView() = default;

    virtual void set_status_text(std::string_view text) = 0;
    virtual void set_firmware_label(std::string_view text) = 0;
    virtual void show_progress(bool visible) = 0;
    // 0 to kProgressRange.
    virtual void set_progress_position(int position) = 0;
    virtual void enable_update_button(bool enabled) = 0;
    // Appends the line and a CR LF at the very end of the log.
    virtual void append_log(std::string_view line) = 0;

protected:
    MainView() = default;
    MainView(const MainView&) = delete;
    MainView& operator=(const MainView&) = delete;
};

}  // namespace orv
