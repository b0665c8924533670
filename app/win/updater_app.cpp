/*
 * Connects the updater's reactions to a real Win32 window. Window messages enter through
 * window_proc, which finds the UpdaterApp stored in the window and passes them to handle_message;
 * from there UpdaterLogic decides what happens and acts through View on the controls and through
 * Host on the worker, probe and dialogs. The update worker reports back by messages to the same
 * window, so the controls are changed on the window's thread. Call init_common_controls first,
 * then run_main_window, and discard_pending_update_messages once the app object is gone.
 */
#include "app/win/updater_app.hpp"

#include "app/gui/app_texts.hpp"
#include "app/gui/updater_ids.hpp"
#include "app/win/about_dialog.hpp"
#include "app/win/resource.h"
#include "update/presence_probe.hpp"
#include "update/update_worker.hpp"
#include "update/window_messages.hpp"

#include <commctrl.h>
#include <commdlg.h>

#include <exception>
#include <utility>

namespace orv {

// The six control operations on the Win32 controls. A control that failed to
// be created is a null handle, on which every call is a harmless no-op.
class UpdaterApp::View final : public MainView {
public:
    explicit View(UpdaterApp& app) : app_(app) {}

    void set_status_text(std::string_view text) override
    {
        // A string_view need not end in NUL, which SetWindowTextA requires, so the text is copied
        // first.
        SetWindowTextA(app_.status_line_, std::string(text).c_str());
    }
    void set_firmware_label(std::string_view text) override
    {
        SetWindowTextA(app_.firmware_label_, std::string(text).c_str());
    }
    void show_progress(bool visible) override { ShowWindow(app_.progress_bar_, visible ? SW_SHOW : SW_HIDE); }
    void set_progress_position(int position) override
    {
        SendMessageA(app_.progress_bar_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
    void enable_update_button(bool enabled) override
    {
        EnableWindow(app_.update_button_, enabled ? TRUE : FALSE);
    }
    void append_log(std::string_view line) override { app_.append_log(std::string(line)); }

private:
    UpdaterApp& app_;
};

// The worker, the probe, the file dialog and the About box.
class UpdaterApp::Host final : public UpdaterHost {
public:
    explicit Host(UpdaterApp& app) : app_(app) {}

    // The worker exists only from on_create on; before that nothing can be running.
    bool update_running() const override { return app_.worker_ && app_.worker_->is_running(); }
    void start_worker(const char* data, std::size_t size) override
    {
        if (app_.worker_) app_.worker_->start(app_.main_window_, data, size);
    }
    DeviceState poll_device(bool& changed) override
    {
        // Reporting no change makes the timer reaction return without touching the controls.
        if (!app_.probe_) {
            changed = false;
            return DeviceState::None;
        }
        return app_.probe_->poll(app_.devices_, changed);
    }
    std::optional<std::string> choose_firmware_file() override
    {
        // The dialog reads this buffer as its initial file name, so it must start out as an empty
        // string.
        char file[MAX_PATH] = "";
        OPENFILENAMEA dialog{};
        dialog.lStructSize = sizeof dialog;
        dialog.hwndOwner = app_.main_window_;
        // Pairs of NUL-terminated strings; the literal's own NUL ends the list.
        dialog.lpstrFilter = "Intel HEX (*.hex)\0*.hex\0All Files\0*.*\0";
        dialog.lpstrFile = file;
        dialog.nMaxFile = MAX_PATH;
        dialog.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
        // False means cancelled or failed; both leave the chosen firmware as it was.
        if (!GetOpenFileNameA(&dialog)) return std::nullopt;
        return std::string(file);
    }
    void show_about() override { show_about_dialog(app_.main_window_, app_.instance_); }

private:
    UpdaterApp& app_;
};

// logic_ is built from *view_ and *host_, so both must be declared before it in the class: members
// are initialized in declaration order, whatever the order written here.
UpdaterApp::UpdaterApp(HINSTANCE instance, DeviceAccess& devices)
    : instance_(instance), devices_(devices), view_(std::make_unique<View>(*this)),
      host_(std::make_unique<Host>(*this)), logic_(*view_, *host_, loader_, firmware_path_)
{
}

UpdaterApp::~UpdaterApp()
{
    // The loop can end with the window still there (a quit request while the
    // About box is open, a failed GetMessageA). Detach it, so that a message
    // sent to it later goes to DefWindowProcA rather than to this object.
    if (main_window_ && IsWindow(main_window_)) SetWindowLongPtrA(main_window_, GWLP_USERDATA, 0);
    if (log_font_) DeleteObject(log_font_);
    // Until this returns, a run can still post messages with strings in them. That is why WinMain
    // empties the queue only after the app is destroyed.
    worker_.reset();  // joins a running update
    probe_.reset();
}

bool UpdaterApp::create_main_window(int show_command)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance_;
    wc.hIcon = LoadIconA(instance_, MAKEINTRESOURCEA(IDI_APP_ICON));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // A window class takes a system colour as its index plus one, and no brush has to be deleted.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kMainWindowClassName;
    if (!RegisterClassExA(&wc)) return false;

    constexpr DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // The client area, which AdjustWindowRectEx enlarges by the caption, borders and menu bar. It
    // fits the controls with a margin of 12: 12 + 476 + 12 = 500 across, and the log ends at 138 +
    // 270 = 408, 12 above 420.
    RECT rect{0, 0, 500, 420};
    AdjustWindowRectEx(&rect, style, TRUE, 0);
    // `this` reaches window_proc as lpCreateParams. WM_CREATE is handled before this call returns,
    // so on_create has already run when main_window_ is assigned here.
    main_window_ =
        CreateWindowExA(0, kMainWindowClassName, kWindowTitle, style, CW_USEDEFAULT, CW_USEDEFAULT,
                        rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance_, this);
    if (!main_window_) return false;

    ShowWindow(main_window_, show_command);
    UpdateWindow(main_window_);
    return true;
}

LRESULT CALLBACK UpdaterApp::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    UpdaterApp* app = nullptr;
    if (message == WM_NCCREATE) {
        app = static_cast<UpdaterApp*>(reinterpret_cast<const CREATESTRUCTA*>(lparam)->lpCreateParams);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
        // Set early because handle_message and on_create use main_window_ while CreateWindowExA is
        // still running.
        app->main_window_ = window;
    } else {
        app = reinterpret_cast<UpdaterApp*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    }
    // Some messages arrive before WM_NCCREATE has stored the pointer, and others after the
    // destructor has cleared it.
    if (!app) return DefWindowProcA(window, message, wparam, lparam);
    // An exception must not unwind into the system's frames: the one action
    // fails, the window lives on.
    try {
        return app->handle_message(message, wparam, lparam);
    } catch (...) {
        app->log_failed_action(std::current_exception());
        return message == WM_CREATE ? -1 : 0;  // a window without its parts is not created
    }
}

void UpdaterApp::log_failed_action(std::exception_ptr failure) noexcept
{
    const std::string line = failed_action_line(std::move(failure));
    // Without a log control, as early in WM_CREATE, there is nowhere to write the line.
    if (line.empty() || !log_) return;
    try {
        append_log(line);
    } catch (...) {
        // No memory even for the line: the action fails silently.
    }
}

LRESULT UpdaterApp::handle_message(UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE: on_create(); return 0;
    // Ends the loop in run_main_window, with 0 as the exit code.
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CLOSE:
        KillTimer(main_window_, STATUS_TIMER_ID);
        DestroyWindow(main_window_);
        return 0;
    case WM_COMMAND: on_command(wparam); return 0;
    case WM_TIMER:
        if (wparam == STATUS_TIMER_ID) on_status_timer();
        return 0;
    case WM_UPDATE_LOG:
        // An empty result carries no line, and the message is dropped.
        if (auto line = take_message_string(lparam)) logic_.on_update_log(*line);
        return 0;
    case WM_UPDATE_PROGRESS: logic_.on_update_progress(fraction_from_lparam(lparam)); return 0;
    case WM_UPDATE_STATUS:
        if (auto text = take_message_string(lparam)) logic_.on_update_status(*text);
        return 0;
    case WM_UPDATE_DONE:
        logic_.on_update_done(static_cast<std::int32_t>(result_from_wparam(wparam)));
        return 0;
    default: return DefWindowProcA(main_window_, message, wparam, lparam);
    }
}

// Builds everything the reactions rely on, then sets the starting state. An exception on the way
// makes window_proc return -1, and the window is not created. on_created comes after
// create_controls because it writes to the status line and button.
void UpdaterApp::on_create()
{
    menu_bar_ = CreateMenu();
    HMENU file_menu = CreatePopupMenu();
    AppendMenuA(file_menu, MF_STRING, IDM_USE_BUILTIN, "Use &Bundled Firmware");
    AppendMenuA(file_menu, MF_STRING, IDM_OPEN_FILE, "&Open Firmware File...");
    HMENU help_menu = CreatePopupMenu();
    AppendMenuA(help_menu, MF_STRING, IDM_ABOUT, "&About");
    AppendMenuA(menu_bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(file_menu), "&File");
    AppendMenuA(menu_bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(help_menu), "&Help");
    // From here the window owns the menu bar and its submenus and destroys them with itself.
    SetMenu(main_window_, menu_bar_);

    create_controls();

    probe_ = std::make_unique<DevicePresenceProbe>();
    worker_ = std::make_unique<UpdateWorker>(devices_);

    SetTimer(main_window_, STATUS_TIMER_ID, STATUS_TIMER_PERIOD_MS, nullptr);
    logic_.on_created();
}

void UpdaterApp::create_controls()
{
    // For a child window the menu argument carries the control id, which comes back in the low
    // word of WM_COMMAND.
    const auto child = [this](DWORD ex_style, const char* class_name, const char* text, DWORD style, int id,
                              int x, int y, int width, int height) {
        return CreateWindowExA(ex_style, class_name, text, WS_CHILD | style, x, y, width, height,
                               main_window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_,
                               nullptr);
    };
    status_line_ = child(0, "STATIC", "", WS_VISIBLE, IDC_STATUS, 12, 12, 476, 20);
    firmware_label_ =
        child(0, "STATIC", kBundledFirmwareLabel, WS_VISIBLE, IDC_FIRMWARE_LABEL, 12, 38, 476, 20);
    // Created without WS_VISIBLE: the bar stays hidden until show_progress(true).
    progress_bar_ = child(0, PROGRESS_CLASSA, "", PBS_SMOOTH, IDC_PROGRESS, 12, 68, 476, 20);
    // Must match the scale of progress_position, or a finished update would not fill the bar.
    SendMessageA(progress_bar_, PBM_SETRANGE32, 0, kProgressRange);
    SendMessageA(progress_bar_, PBM_SETPOS, 0, 0);
    update_button_ = child(0, "BUTTON", "Update Firmware", WS_VISIBLE, IDC_UPDATE_BUTTON, 12, 98, 476, 30);
    log_ = child(WS_EX_CLIENTEDGE, "EDIT", "",
                 WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, IDC_LOG, 12, 138, 476,
                 270);
    // An edit control cuts insertions off at its text limit (about 32 K
    // characters by default), which would silently drop every later line of
    // a long session, the results included. 0 lifts it to the maximum.
    SendMessageA(log_, EM_SETLIMITTEXT, 0, 0);

    // A character height of 14 (negative: not the cell height).
    log_font_ = CreateFontA(-14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Consolas");
    // The control uses the font without owning it, so the destructor deletes it.
    SendMessageA(log_, WM_SETFONT, reinterpret_cast<WPARAM>(log_font_), TRUE);
}

void UpdaterApp::append_log(const std::string& line)
{
    // Only the end is touched: the caret moves there (dropping any selection)
    // and the new text replaces the empty selection.
    const int length = GetWindowTextLengthA(log_);
    // Start and end are equal, so nothing is selected: after "abc" and CR LF the length is 5, and
    // the next line goes in at 5. ES_READONLY stops typing, not EM_REPLACESEL.
    SendMessageA(log_, EM_SETSEL, static_cast<WPARAM>(length), length);
    const std::string text = line + "\r\n";
    SendMessageA(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void UpdaterApp::set_progress(float fraction) { view_->set_progress_position(progress_position(fraction)); }

void UpdaterApp::on_command(WPARAM wparam) { logic_.on_command(wparam); }

void UpdaterApp::start_update(const std::string& path) { logic_.start_update(path); }

void UpdaterApp::on_status_timer() { logic_.on_status_timer(); }

// Registers the progress bar's window class, so it has to run before create_controls.
void init_common_controls()
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&controls);
}

int run_main_window(UpdaterApp& app, int show_command)
{
    if (!app.create_main_window(show_command)) {
        MessageBoxA(nullptr, "Failed to create window.", "Error", MB_ICONERROR);
        return 1;
    }
    MSG msg{};
    // GetMessageA returns 0 for WM_QUIT and -1 on failure; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}

void discard_pending_update_messages()
{
    MSG msg{};
    // The null window takes in messages for every window of this thread, and the filter includes
    // both end ids. WM_QUIT passes any filter, so call this only after the main loop has ended.
    while (PeekMessageA(&msg, nullptr, WM_UPDATE_LOG, WM_UPDATE_DONE, PM_REMOVE)) {
        // Log and status messages carry a string that must be taken to be released; progress and
        // done messages carry plain values.
        if (msg.message == WM_UPDATE_LOG || msg.message == WM_UPDATE_STATUS) take_message_string(msg.lParam);
    }
}

}  // namespace orv
