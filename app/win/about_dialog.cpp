#include "app/win/about_dialog.hpp"

#include "app/gui/about_layout.hpp"
#include "app/gui/app_texts.hpp"

namespace orv {
namespace {

// Set on the first opening whether or not registration worked: a class that
// failed to register once is not tried again.
bool about_class_registered = false;

void register_about_class(HINSTANCE instance)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = 0;
    wc.lpfnWndProc = about_window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kAboutClassName;
    RegisterClassExA(&wc);
}

void create_about_controls(HWND window, HINSTANCE instance)
{
    struct Control {
        const char* class_name;
        const char* text;
        DWORD style;
        int id;
        int x, y, width, height;
    };
    const Control controls[] = {
        {"STATIC", kWindowTitle, SS_CENTER, 0, 20, 20, 360, 20},
        {"STATIC", kAboutVersionText, SS_CENTER, 0, 20, 48, 360, 20},
        {"STATIC", kCopyrightLine, SS_CENTER, 0, 20, 80, 360, 20},
        {"BUTTON", "OK", BS_DEFPUSHBUTTON, IDOK, 160, 120, 80, 28},
    };
    for (const Control& c : controls) {
        CreateWindowExA(0, c.class_name, c.text, WS_CHILD | WS_VISIBLE | c.style, c.x, c.y, c.width, c.height,
                        window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
    }
}

LRESULT about_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE:
        create_about_controls(window, reinterpret_cast<const CREATESTRUCTA*>(lparam)->hInstance);
        return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_KEYDOWN:
        if (wparam == VK_ESCAPE) DestroyWindow(window);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) DestroyWindow(window);
        return 0;
    default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

}  // namespace

LRESULT CALLBACK about_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // No exception may unwind into the system's frames. A box that cannot be
    // built is not created; any other failure closes it.
    try {
        return about_message(window, message, wparam, lparam);
    } catch (...) {
        if (message == WM_CREATE) return -1;
        DestroyWindow(window);
        return 0;
    }
}

void show_about_dialog(HWND owner, HINSTANCE instance)
{
    if (!about_class_registered) {
        register_about_class(instance);
        about_class_registered = true;
    }

    RECT owner_rect{};
    GetWindowRect(owner, &owner_rect);
    const ScreenPoint origin =
        about_box_origin(owner_rect.left, owner_rect.top, owner_rect.right, owner_rect.bottom);
    HWND about = CreateWindowExA(WS_EX_DLGMODALFRAME, kAboutClassName, "About",
                                 WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, origin.x, origin.y,
                                 kAboutWidth, kAboutHeight, owner, nullptr, instance, nullptr);

    EnableWindow(owner, FALSE);

    // The loop serves every window of the thread, so the main window keeps its
    // timer and update messages while the box is open.
    MSG msg{};
    while (IsWindow(about)) {
        const BOOL r = GetMessageA(&msg, nullptr, 0, 0);
        if (r == 0) {
            // GetMessage consumed the quit request; the main loop needs it too.
            // The program's only quit request is the main window's, with 0.
            PostQuitMessage(0);
            break;
        }
        if (r == -1) break;
        if (IsDialogMessageA(about, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }

    EnableWindow(owner, TRUE);
    SetForegroundWindow(owner);
}

}  // namespace orv
