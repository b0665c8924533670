// The About box: a modal top-level window with its own class and message loop.
#pragma once

#include <windows.h>

namespace orv {

// Opens the box over `owner`, disables the owner, and returns when the box has
// closed or a quit request has arrived (which is then posted again for the
// caller's loop). Registers the window class on first use.
void show_about_dialog(HWND owner, HINSTANCE instance);

LRESULT CALLBACK about_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

inline constexpr char kAboutClassName[] = "OrvAboutDialog";

}  // namespace orv
