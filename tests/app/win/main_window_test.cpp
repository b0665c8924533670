// The real main window under Wine: layout, log, update messages, the status
// timer and a whole update against the simulated board on a virtual clock.
#include "app/gui/app_texts.hpp"
#include "app/gui/updater_ids.hpp"
#include "app/win/updater_app.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/support/test_allocator.hpp"
#include "tests/app/win/window_test_support.hpp"
#include "update/update_worker.hpp"
#include "update/window_messages.hpp"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <memory>
#include <string>
#include <vector>

namespace orv {
namespace {

using test::class_name;
using test::pump_for;
using test::pump_until;
using test::rect_in_parent;
using test::style_of;
using test::window_text;

// Drives the application's real window with messages and reads the outcome back from its controls.
// A sent message is handled before SendMessage returns, while posted messages and timer ticks wait
// until a test pumps the queue, so a test decides when they take effect. The fixture links a
// virtual clock, a simulated board and its devices to the application. Its TearDown leaves the
// thread's message queue and the window class name free for the next test.
constexpr DWORD kUpdateTimeoutMs = 60000;
// For posted messages and the 250 ms status ticks: a passing test is done in
// a fraction of this.
constexpr DWORD kWaitMs = 30000;
// The window's texts that name the bundled firmware, with the version from its one source.
const std::string kBundledLabel = std::string("Bundled firmware, version ") + kBundledFirmwareVersion;
// Ends in CR LF like a line in the log, so expected logs can be built by joining such strings.
const std::string kBundledSelected =
    std::string("Selected the bundled firmware (version ") + kBundledFirmwareVersion + ").\r\n";

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The progress bar's window class comes from the common controls library and must be
        // registered before the main window creates its controls.
        init_common_controls();
        app = std::make_unique<UpdaterApp>(GetModuleHandleA(nullptr), devices);
        ASSERT_TRUE(app->create_main_window(SW_SHOWNORMAL));
        window = app->main_window();
        ASSERT_NE(window, nullptr);
    }

    // Works from any state a test leaves behind: the window may be closed already, and app may be
    // empty, since a second reset does nothing.
    void TearDown() override
    {
        if (IsWindow(window)) SendMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_FALSE(IsWindow(window));
        app.reset();
        // WM_DESTROY posted a quit request meant for a program's main loop.
        EXPECT_EQ(test::take_quit_request(), quit_expected);
        // Comes after app.reset(), which waits for a running update, so that the update cannot
        // post anything more once the queue is cleared.
        discard_pending_update_messages();
        // The class outlives its window. Left registered, it would make the next
        // create_main_window fail, as the last test here shows.
        UnregisterClassA(kMainWindowClassName, GetModuleHandleA(nullptr));
    }

    HWND control(int id) const { return GetDlgItem(window, id); }
    std::string log_text() const { return window_text(control(IDC_LOG)); }
    bool log_contains(const char* text) const { return log_text().find(text) != std::string::npos; }
    int progress_position() const
    {
        return static_cast<int>(SendMessageA(control(IDC_PROGRESS), PBM_GETPOS, 0, 0));
    }
    bool button_enabled() const { return IsWindowEnabled(control(IDC_UPDATE_BUTTON)) != FALSE; }
    bool progress_visible() const { return IsWindowVisible(control(IDC_PROGRESS)) != FALSE; }

    // The order of these members matters: each is built from the one before it, and destruction
    // runs backwards, so app goes before the devices it was given.
    sim::VirtualClock clock;
    sim::SimBoard board{clock};
    sim::SimDevices devices{board};
    std::unique_ptr<UpdaterApp> app;
    HWND window = nullptr;
    // Set to false by a test that destroys the window after the application object is gone, as no
    // quit request is posted then.
    bool quit_expected = true;
};

TEST_F(MainWindow, ClassStyleAndClientSize)
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    EXPECT_EQ(class_name(window), "OrvFirmwareUpdater");
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExA(instance, kMainWindowClassName, &wc));
    EXPECT_EQ(wc.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
    // A window class may name a system colour instead of a brush, as the colour's index plus one;
    // 6 therefore means index 5.
    EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(6)));
    EXPECT_EQ(wc.cbClsExtra, 0);
    EXPECT_EQ(wc.cbWndExtra, 0);
    EXPECT_NE(wc.hIcon, nullptr);
    EXPECT_NE(wc.hIconSm, nullptr);
    EXPECT_NE(wc.hCursor, nullptr);
    EXPECT_EQ(wc.lpszMenuName, nullptr);

    EXPECT_EQ(window_text(window), kWindowTitle);
    EXPECT_EQ(window_text(window), "Halvorine Tessivar \"ORV\" Firmware Updater");
    // The mask picks out the bits that decide the frame and leaves out others such as WS_VISIBLE.
    // The expected 0xCA0000 is WS_CAPTION (0xC00000), WS_SYSMENU (0x80000) and WS_MINIMIZEBOX
    // (0x20000), so the window can be neither resized by its border nor maximized.
    const LONG frame_bits =
        WS_POPUP | WS_CHILD | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME;
    EXPECT_EQ(style_of(window) & frame_bits, 0xCA0000);
    // Windows adds WS_EX_WINDOWEDGE to a framed window by itself, so that bit is ignored.
    EXPECT_EQ(test::ex_style_of(window) & ~WS_EX_WINDOWEDGE, 0);

    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right - client.left, 500);
    EXPECT_EQ(client.bottom - client.top, 420);
}

TEST_F(MainWindow, FiveControlsAsLaidOut)
{
    struct Expected {
        int id;
        const char* class_name;
        const char* text;
        LONG style;
        LONG ex_style;
        RECT rect;
    };
    // These are the values before the first status tick. The test pumps no messages, so no tick
    // can change the status text or enable the button. The rectangles keep a margin of 12 in the
    // 500 by 420 client area: right edges at 488, the log's bottom at 408.
    const std::vector<Expected> controls = {
        {IDC_STATUS, "Static", "Searching for an ORV...", WS_CHILD | WS_VISIBLE, 0, {12, 12, 488, 32}},
        {IDC_FIRMWARE_LABEL, "Static", kBundledLabel.c_str(), WS_CHILD | WS_VISIBLE, 0, {12, 38, 488, 58}},
        {IDC_PROGRESS, "msctls_progress32", "", WS_CHILD | PBS_SMOOTH, 0, {12, 68, 488, 88}},
        {IDC_UPDATE_BUTTON,
         "Button",
         "Update Firmware",
         WS_CHILD | WS_VISIBLE | WS_DISABLED,
         0,
         {12, 98, 488, 128}},
        {IDC_LOG, "Edit", "", static_cast<LONG>(0x50200844), WS_EX_CLIENTEDGE, {12, 138, 488, 408}},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.id);
        HWND child = control(c.id);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetParent(child), window);
        // Window class names ignore case, so the comparison does too.
        EXPECT_EQ(lstrcmpiA(class_name(child).c_str(), c.class_name), 0) << class_name(child);
        EXPECT_EQ(window_text(child), c.text);
        EXPECT_EQ(style_of(child), c.style) << std::hex << style_of(child);
        EXPECT_EQ(test::ex_style_of(child), c.ex_style) << std::hex << test::ex_style_of(child);
        const RECT r = rect_in_parent(child);
        EXPECT_EQ(r.left, c.rect.left);
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.right, c.rect.right);
        EXPECT_EQ(r.bottom, c.rect.bottom);
    }

    PBRANGE range{};
    // The message returns only one limit; both are read from the structure it fills.
    SendMessageA(control(IDC_PROGRESS), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 1000);
    EXPECT_EQ(progress_position(), 0);
    EXPECT_FALSE(progress_visible());
}

TEST_F(MainWindow, LogFontIsConsolas14OnTheLogOnly)
{
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(control(IDC_LOG), WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTA lf{};
    ASSERT_EQ(GetObjectA(font, sizeof lf, &lf), static_cast<int>(sizeof lf));
    // A negative height asks for the height of the characters themselves, without the internal
    // leading that a positive one includes.
    EXPECT_EQ(lf.lfHeight, -14);
    EXPECT_EQ(lf.lfWidth, 0);
    EXPECT_EQ(lf.lfWeight, FW_NORMAL);
    EXPECT_EQ(lf.lfItalic, 0);
    EXPECT_EQ(lf.lfUnderline, 0);
    EXPECT_EQ(lf.lfStrikeOut, 0);
    EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(lf.lfPitchAndFamily, 0x31);
    EXPECT_STREQ(lf.lfFaceName, "Consolas");
    for (int id : {IDC_STATUS, IDC_FIRMWARE_LABEL, IDC_UPDATE_BUTTON}) {
        EXPECT_NE(reinterpret_cast<HFONT>(SendMessageA(control(id), WM_GETFONT, 0, 0)), font) << id;
    }
}

TEST_F(MainWindow, MenuBarItemsAndIds)
{
    HMENU bar = GetMenu(window);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(GetMenuItemCount(bar), 2);
    struct Item {
        const char* text;
        UINT id;
    };
    // The ampersands mark the access keys and are part of the text that GetMenuStringA returns.
    const std::vector<std::pair<const char*, std::vector<Item>>> menus = {
        {"&File", {{"Use &Bundled Firmware", 201}, {"&Open Firmware File...", 202}}},
        {"&Help", {{"&About", 301}}},
    };
    for (int m = 0; m < 2; ++m) {
        char text[64] = "";
        GetMenuStringA(bar, static_cast<UINT>(m), text, sizeof text, MF_BYPOSITION);
        EXPECT_STREQ(text, menus[m].first);
        HMENU popup = GetSubMenu(bar, m);
        ASSERT_NE(popup, nullptr);
        ASSERT_EQ(GetMenuItemCount(popup), static_cast<int>(menus[m].second.size()));
        for (int i = 0; i < GetMenuItemCount(popup); ++i) {
            const Item& item = menus[m].second[static_cast<std::size_t>(i)];
            SCOPED_TRACE(item.text);
            GetMenuStringA(popup, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
            EXPECT_STREQ(text, item.text);
            EXPECT_EQ(GetMenuItemID(popup, i), item.id);
            EXPECT_EQ(GetMenuState(popup, static_cast<UINT>(i), MF_BYPOSITION)
                          & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR),
                      0u);
        }
    }
}

TEST_F(MainWindow, LogLinesEndWithCrLfAndGoAtTheEnd)
{
    app->append_log("first");
    app->append_log("second");
    EXPECT_EQ(log_text(), "first\r\nsecond\r\n");

    HWND log = control(IDC_LOG);
    SendMessageA(log, EM_SETSEL, 0, 5);  // the user selects "first"
    // The selected "first" must survive, so append_log has to move the selection to the end before
    // it inserts. The line feed inside the text stays as it is; only the end of the line gets CR
    // LF.
    app->append_log("a\nb");
    EXPECT_EQ(log_text(), "first\r\nsecond\r\na\nb\r\n");
    DWORD start = 0, end = 0;
    SendMessageA(log, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, end);
    // The caret is left behind the last line with nothing selected, here at 7 + 8 + 5 = 20.
    EXPECT_EQ(end, log_text().size());
}

// A station that updates board after board keeps every line, the last included.
TEST_F(MainWindow, LogKeepsGrowingPastTheEditControlsDefaultLimit)
{
    // Few long lines: the edit control's cost grows with every insertion.
    const std::string filler(600, '.');
    std::string last;
    for (int i = 0; i < 120; ++i) {
        last = "line " + std::to_string(i) + filler;
        app->append_log(last);
    }
    const std::string text = log_text();
    // The 120 lines come to 73,090 characters: 10 of 608, 90 of 609 and 20 of 610, each with its
    // CR LF. That is beyond 65,535 as well.
    EXPECT_GT(text.size(), 70000u);
    // Keeps the subtraction in the next line from wrapping round when the log is too short.
    ASSERT_GE(text.size(), last.size() + 2);
    EXPECT_EQ(text.substr(text.size() - last.size() - 2), last + "\r\n");
}

// Running out of memory inside a message's action fails that action only.
TEST_F(MainWindow, AnActionThatRunsOutOfMemoryFailsAloneAndTheWindowLivesOn)
{
    KillTimer(window, STATUS_TIMER_ID);
    {
        // The bundled firmware's copy (98,882 bytes) fails; the log line does not.
        test::FailingAllocations failing(64 * 1024);
        // The command goes straight to the window, since no status tick has enabled the button
        // yet.
        SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_UPDATE_BUTTON, 0), 0);
    }
    EXPECT_EQ(log_text(), "Out of memory: the last action was not completed.\r\n");
    EXPECT_FALSE(progress_visible());
    {
        // Nothing at all can be allocated: not even the line is logged.
        const auto* line = new std::string("a line too long for the small-string buffer");
        test::FailingAllocations failing(0);
        SendMessageA(window, WM_UPDATE_LOG, 0, lparam_from_string(line));
    }
    EXPECT_EQ(log_text(), "Out of memory: the last action was not completed.\r\n");

    ASSERT_TRUE(IsWindow(window));
    // With allocations working again, an ordinary command must succeed and log its line.
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_USE_BUILTIN, 0), 0);
    EXPECT_EQ(log_text(), "Out of memory: the last action was not completed.\r\n" + kBundledSelected);
}

TEST_F(MainWindow, UpdateMessagesAsTheWorkerPostsThem)
{
    // Keep the status timer from rewriting the line under the test.
    KillTimer(window, STATUS_TIMER_ID);

    post_log_line("Erasing flash...", window);
    post_progress(0.9999f, "Programming...", window);
    ASSERT_TRUE(pump_until([&] { return log_contains("Erasing flash..."); }, kWaitMs));
    // The wait above may end as soon as the log line is in; this lets the progress message behind
    // it be handled too.
    pump_for(50);
    EXPECT_EQ(log_text(), "Erasing flash...\r\n");
    EXPECT_EQ(window_text(control(IDC_STATUS)), "Programming...");
    EXPECT_TRUE(progress_visible());
    // The position is cut off, not rounded: 0.9999 * 1000 = 999.9 gives 999, so the bar is full
    // only at 1.0.
    EXPECT_EQ(progress_position(), 999);

    // Fractions outside 0 to 1 are clamped. Each expected position differs from the one before it
    // (999, 0, 1000, 500), so the wait below cannot be satisfied by the old position.
    const std::vector<std::pair<float, int>> positions = {{-0.5f, 0}, {2.0f, 1000}, {0.5f, 500}};
    for (const auto& [fraction, position] : positions) {
        SCOPED_TRACE(fraction);
        // Hidden again each time to prove that a progress message shows the bar by itself.
        ShowWindow(control(IDC_PROGRESS), SW_HIDE);
        // Without a text the message leaves the status line alone, which is checked after the
        // loop.
        post_progress(fraction, nullptr, window);
        ASSERT_TRUE(pump_until([&] { return progress_position() == position; }, kWaitMs));
        EXPECT_TRUE(progress_visible());
    }
    EXPECT_EQ(window_text(control(IDC_STATUS)), "Programming...");

    app->set_progress(0.9999f);
    EXPECT_EQ(progress_position(), 999);

    // A null string travels nowhere and is ignored.
    PostMessageA(window, WM_UPDATE_LOG, 0, 0);
    // Posted after the null string, so once the button is enabled the null string has been handled
    // as well.
    PostMessageA(window, WM_UPDATE_DONE, wparam_from_result(UpdateResult::BootloaderNotFound), 0);
    ASSERT_TRUE(pump_until([&] { return button_enabled(); }, kWaitMs));
    EXPECT_FALSE(progress_visible());
    EXPECT_EQ(log_text(), "Erasing flash...\r\nFailed: Bootloader device did not appear\r\n");
    EXPECT_EQ(window_text(control(IDC_STATUS)), "Programming...");
}

TEST_F(MainWindow, StatusLineFollowsTheBoard)
{
    // Nothing has been pumped yet, so this is the state before the first status tick.
    EXPECT_EQ(window_text(control(IDC_STATUS)), "Searching for an ORV...");
    EXPECT_FALSE(button_enabled());

    ASSERT_TRUE(pump_until([&] { return button_enabled(); }, kWaitMs));
    EXPECT_EQ(window_text(control(IDC_STATUS)), "ORV detected - ready to update.");

    board.unplug();
    ASSERT_TRUE(pump_until([&] { return !button_enabled(); }, kWaitMs));
    EXPECT_EQ(window_text(control(IDC_STATUS)), "No ORV detected. Connect an ORV to update.");

    board.plug_in();
    // Pumping takes real time, but the board boots on the virtual clock, so the test has to move
    // that clock itself.
    clock.advance(std::chrono::seconds(2));  // the application boots
    ASSERT_TRUE(pump_until([&] { return button_enabled(); }, kWaitMs));
    EXPECT_EQ(window_text(control(IDC_STATUS)), "ORV detected - ready to update.");
}

TEST_F(MainWindow, AWholeUpdateFromTheButton)
{
    ASSERT_TRUE(pump_until([&] { return button_enabled(); }, kWaitMs));
    // The click is handled before this call returns, so the checks below see the started update
    // without pumping.
    SendMessageA(control(IDC_UPDATE_BUTTON), BM_CLICK, 0, 0);
    EXPECT_FALSE(button_enabled());
    EXPECT_TRUE(progress_visible());
    EXPECT_TRUE(log_contains("Starting firmware update...\r\n"));

    // Waits for either outcome, so that a failed update ends the wait at once instead of after the
    // full timeout.
    ASSERT_TRUE(
        pump_until([&] { return log_contains("Success: firmware updated.") || log_contains("Failed: "); },
                   kUpdateTimeoutMs))
        << log_text();
    // The leading CR LF proves that the message starts a line of its own.
    EXPECT_TRUE(log_contains("\r\nSuccess: firmware updated.\r\n")) << log_text();
    EXPECT_TRUE(button_enabled());
    EXPECT_FALSE(progress_visible());
    // The bar keeps its full position although it is hidden.
    EXPECT_EQ(progress_position(), 1000);
    EXPECT_EQ(window_text(control(IDC_STATUS)), "Firmware update complete.");
    EXPECT_EQ(board.received_lines(), std::vector<std::string>{"BL"});

    // Back as its serial port, as before the update: the ticks rewrite nothing.
    pump_for(800);
    EXPECT_EQ(window_text(control(IDC_STATUS)), "Firmware update complete.");
    EXPECT_TRUE(button_enabled());
}

// The About box's loop serves the whole thread: behind the box the status
// timer keeps ticking and an update's result still arrives.
struct BehindTheBox {
    HWND main = nullptr;
    sim::SimBoard* board = nullptr;
    // Counts the timer calls made while the box is open; calls before it appears are not counted.
    int step = 0;
    std::string status_seen;
    std::string log_seen;
    bool button_seen_enabled = false;
    bool main_enabled_while_open = true;
};
// A timer callback gets no pointer of the caller's, so the state reaches it through this global.
// While it is null the callback does nothing.
BehindTheBox* behind = nullptr;

// Runs inside the About box's own message loop, because the test is blocked in SendMessageA until
// the box closes. The first call with the box open starts the events, and call 25, about 25 * 20 =
// 500 ms later, records the result and closes the box.
void CALLBACK drive_behind_the_box(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND about = FindWindowA("OrvAboutDialog", "About");
    if (!about || !behind) return;
    if (behind->step == 0) {
        behind->main_enabled_while_open = IsWindowEnabled(behind->main) != FALSE;
        // Unplugged before the result is posted, so that a tick after the result finds no board
        // and disables the button again.
        behind->board->unplug();
        PostMessageA(behind->main, WM_UPDATE_DONE, wparam_from_result(UpdateResult::Ok), 0);
    } else if (behind->step == 25) {  // half a second later: two ticks have passed
        behind->status_seen = window_text(GetDlgItem(behind->main, IDC_STATUS));
        behind->log_seen = window_text(GetDlgItem(behind->main, IDC_LOG));
        behind->button_seen_enabled = IsWindowEnabled(GetDlgItem(behind->main, IDC_UPDATE_BUTTON)) != FALSE;
        KillTimer(nullptr, timer);
        PostMessageA(about, WM_CLOSE, 0, 0);
    }
    // Also counts past 25, so a call still on its way after KillTimer matches neither step.
    ++behind->step;
}

TEST_F(MainWindow, TimerAndUpdateMessagesGoOnBehindTheAboutBox)
{
    ASSERT_TRUE(pump_until([&] { return button_enabled(); }, kWaitMs));
    BehindTheBox state;
    state.main = window;
    state.board = &board;
    behind = &state;
    // A timer without a window belongs to the thread, so whichever loop runs on this thread calls
    // it. The state must be in place before this.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, drive_behind_the_box);
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_ABOUT, 0), 0);  // returns when the box has closed
    KillTimer(nullptr, timer);
    // The state is a local variable, so the global must not keep pointing to it.
    behind = nullptr;

    EXPECT_FALSE(state.main_enabled_while_open);
    EXPECT_TRUE(IsWindowEnabled(window));
    EXPECT_EQ(state.log_seen, "Success: firmware updated.\r\n");
    EXPECT_EQ(state.status_seen, "No ORV detected. Connect an ORV to update.");
    EXPECT_FALSE(state.button_seen_enabled);  // the tick after DONE found no board
}

TEST_F(MainWindow, ClosingDuringAnUpdateDestroysTheWindowAtOnce)
{
    ASSERT_TRUE(pump_until([&] { return button_enabled(); }, kWaitMs));
    SendMessageA(control(IDC_UPDATE_BUTTON), BM_CLICK, 0, 0);
    ASSERT_FALSE(button_enabled());
    SendMessageA(window, WM_CLOSE, 0, 0);
    // Closing does not wait for the update to finish; the wait comes with the destruction of the
    // application object.
    EXPECT_FALSE(IsWindow(window));
    app.reset();  // waits for the update, whose posts now fail
    EXPECT_EQ(board.received_lines(), std::vector<std::string>{"BL"});
    EXPECT_GE(board.application_boots(), 1u);
}

// A loop that ends with the window still there (a quit request from the About
// box) destroys the application object first: the window must no longer lead
// to it, so a message sent afterwards is harmless.
TEST_F(MainWindow, WindowOutlivingTheApplicationNoLongerReachesIt)
{
    app.reset();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 0);
    // With the stored pointer cleared, the tick must not touch the destroyed object.
    SendMessageA(window, WM_TIMER, STATUS_TIMER_ID, 0);
    DestroyWindow(window);
    quit_expected = false;  // WM_DESTROY went to DefWindowProcA
}

TEST_F(MainWindow, ChoosingTheBundledFirmwareIsLogged)
{
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_USE_BUILTIN, 0), 0);
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_USE_BUILTIN, 0), 0);
    // Choosing the firmware that is already selected is logged again, not skipped.
    EXPECT_EQ(log_text(), kBundledSelected + kBundledSelected);
    EXPECT_EQ(window_text(control(IDC_FIRMWARE_LABEL)), kBundledLabel);
    // An empty path stands for the bundled firmware.
    EXPECT_TRUE(app->firmware_path().empty());
}

// Stands outside the fixture, whose SetUp requires the window to be created.
TEST(MainWindowCreation, FailsWhenTheClassCannotBeRegistered)
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA taken{};
    taken.cbSize = sizeof taken;
    taken.lpfnWndProc = DefWindowProcA;
    taken.hInstance = instance;
    taken.lpszClassName = kMainWindowClassName;
    // Takes the class name first, so that the application's own registration has to fail.
    ASSERT_NE(RegisterClassExA(&taken), 0);

    sim::VirtualClock clock;
    sim::SimBoard board(clock);
    sim::SimDevices devices(board);
    {
        // The inner block destroys the application before the class is unregistered.
        UpdaterApp app(instance, devices);
        EXPECT_FALSE(app.create_main_window(SW_SHOWNORMAL));
        EXPECT_EQ(app.main_window(), nullptr);
    }
    // Frees the name again for tests that run later in the same process.
    UnregisterClassA(kMainWindowClassName, instance);
}

}  // namespace
}  // namespace orv
