// Drives orv-updater-demo.exe from outside, the way a user would: waits for
// the board, clicks the button, and asks for screenshots while the update
// runs and after it has ended. Run by tools/gui-test.sh --shots, which
// answers each "@shot" line on stdin once the picture is taken.
//   orv_demo_driver <path of orv-updater-demo.exe>
#include "app/gui/app_texts.hpp"
#include "app/gui/updater_ids.hpp"
#include "app/win/updater_app.hpp"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>

namespace {

// Bounds on the demo's steps, far above what they take on a loaded machine.
constexpr DWORD kWindowTimeoutMs = 60000;
constexpr DWORD kBoardTimeoutMs = 60000;
constexpr DWORD kUpdateTimeoutMs = 120000;
constexpr DWORD kStepTimeoutMs = 30000;  // a control's answer, the button after the result
constexpr DWORD kExitTimeoutMs = 60000;

int fail(const char* what)
{
    std::printf("FAIL: %s\n", what);
    std::fflush(stdout);
    return 1;
}

template <class Done>
bool wait_for(Done done, DWORD timeout_ms)
{
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (!done()) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(50);
    }
    return true;
}

// Text of a control in the other process: WM_GETTEXT is marshalled, GetWindowText is not.
std::string text_of(HWND control)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kStepTimeoutMs, &length))
        return {};
    std::string text(length + 1, '\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                        kStepTimeoutMs, &copied);
    text.resize(copied);
    return text;
}

int progress_of(HWND bar)
{
    DWORD_PTR position = 0;
    SendMessageTimeoutA(bar, PBM_GETPOS, 0, 0, SMTO_NORMAL, kStepTimeoutMs, &position);
    return static_cast<int>(position);
}

// Asks the wrapper for a picture of the window and waits for its answer.
bool shot(const char* name, HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("@shot %s %ld %ld %ld %ld\n", name, r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::fflush(stdout);
    char answer[64] = "";
    return std::fgets(answer, sizeof answer, stdin) != nullptr && std::string(answer).rfind("ok", 0) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return fail("usage: orv_demo_driver <orv-updater-demo.exe>");

    std::string command = std::string("\"") + argv[1] + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(argv[1], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return fail("cannot start the demo");
    }
    CloseHandle(process.hThread);
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } process_handle{process.hProcess};

    // The window can be found while it is still being created; it is shown
    // only once its controls exist.
    HWND window = nullptr;
    const auto shown = [&] {
        window = FindWindowA(orv::kMainWindowClassName, orv::kWindowTitle);
        return window && IsWindowVisible(window);
    };
    if (!wait_for(shown, kWindowTimeoutMs)) return fail("no main window");
    HWND button = GetDlgItem(window, orv::IDC_UPDATE_BUTTON);
    HWND progress = GetDlgItem(window, orv::IDC_PROGRESS);
    HWND log = GetDlgItem(window, orv::IDC_LOG);
    HWND status = GetDlgItem(window, orv::IDC_STATUS);

    if (!wait_for([&] { return IsWindowEnabled(button) != FALSE; }, kBoardTimeoutMs)) {
        std::printf("status: %s\n", text_of(status).c_str());
        return fail("button stays disabled");
    }
    std::printf("status: %s\n", text_of(status).c_str());

    PostMessageA(button, BM_CLICK, 0, 0);
    if (!wait_for([&] { return IsWindowVisible(progress) && progress_of(progress) >= 300; },
                  kUpdateTimeoutMs)) {
        std::printf("log:\n%s", text_of(log).c_str());
        return fail("the update never got under way");
    }
    if (!shot("demo-running", window)) return fail("no answer to the first screenshot");

    const auto ended = [&] {
        const std::string text = text_of(log);
        return text.find("Success: firmware updated.") != std::string::npos
               || text.find("Failed: ") != std::string::npos;
    };
    if (!wait_for(ended, kUpdateTimeoutMs)) return fail("the update did not end");
    wait_for([&] { return IsWindowEnabled(button) != FALSE; }, kStepTimeoutMs);
    if (!shot("demo-done", window)) return fail("no answer to the second screenshot");

    const std::string final_log = text_of(log);
    std::printf("status: %s\nlog:\n%s", text_of(status).c_str(), final_log.c_str());
    const bool success = final_log.find("\r\nSuccess: firmware updated.\r\n") != std::string::npos;
    const bool usable = IsWindowEnabled(button) && !IsWindowVisible(progress);

    PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process.hProcess, kExitTimeoutMs) != WAIT_OBJECT_0)
        return fail("the demo did not exit");
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);

    if (!success) return fail("no success line in the log");
    if (!usable) return fail("button not enabled again, or progress still shown");
    if (exit_code != 0) return fail("the demo's exit code is not 0");
    std::printf("PASS\n");
    return 0;
}
