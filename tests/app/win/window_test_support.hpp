// Helpers for tests of real windows: reading controls and pumping messages.
#pragma once

#include <windows.h>

#include <string>

namespace orv::test {

inline std::string window_text(HWND window)
{
    const int length = GetWindowTextLengthA(window);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const int copied = GetWindowTextA(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied));
    return text;
}

inline std::string class_name(HWND window)
{
    char name[256] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

// The window's outer rectangle in its parent's client coordinates.
inline RECT rect_in_parent(HWND child)
{
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

inline LONG style_of(HWND window) { return GetWindowLongA(window, GWL_STYLE); }
inline LONG ex_style_of(HWND window) { return GetWindowLongA(window, GWL_EXSTYLE); }

// Dispatches this thread's messages until done() holds or the time is up.
// A quit request met on the way is kept (and counted), not acted on.
template <class Done>
bool pump_until(Done done, DWORD timeout_ms, int* quits_seen = nullptr)
{
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        MSG msg{};
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                if (quits_seen) ++*quits_seen;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(deadline - now < 10 ? deadline - now : 10), QS_ALLINPUT);
    }
}

inline void pump_for(DWORD ms)
{
    pump_until([] { return false; }, ms);
}

inline bool take_quit_request(WPARAM* code = nullptr)
{
    MSG msg{};
    if (!PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return false;
    if (code) *code = msg.wParam;
    return true;
}

}  // namespace orv::test
