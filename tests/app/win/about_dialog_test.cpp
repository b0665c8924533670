// The About box under Wine: class, window, controls, position, the ways to
// close it, reopening, and a quit request while it is open.
#include "app/gui/app_texts.hpp"
#include "app/win/about_dialog.hpp"
#include "tests/app/win/window_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orv {
namespace {

using test::class_name;
using test::rect_in_parent;
using test::style_of;
using test::window_text;

// What the driver saw while the box was open; the driver runs on this thread,
// from timers that the box's own modal loop dispatches.
struct Visit {
    std::function<void(HWND about)> action;  // should end the box
    // Null until the box is found; find_about also uses it to act only once per visit.
    HWND about = nullptr;
    RECT rect{};
    // Starts as true, so a visit whose driver never ran fails the check that the owner was
    // disabled.
    bool owner_enabled_while_open = true;
    bool forced_close = false;
};

// Timer callbacks get no user pointer, so the visit in progress and the timer ids are kept here.
// open_and sets all three before the box opens.
Visit* current_visit = nullptr;
UINT_PTR find_timer = 0;
UINT_PTR rescue_timer = 0;

// Runs every 20 ms until the box exists, notes what can only be read while it is open, then lets
// the action act on it.
void CALLBACK find_about(HWND, UINT, UINT_PTR, DWORD)
{
    HWND about = FindWindowA(kAboutClassName, "About");
    if (!about || !current_visit || current_visit->about) return;
    // Stopped before the action runs, because the action may dispatch messages itself and the
    // search must not be entered again.
    KillTimer(nullptr, find_timer);
    current_visit->about = about;
    GetWindowRect(about, &current_visit->rect);
    current_visit->owner_enabled_while_open = IsWindowEnabled(GetWindow(about, GW_OWNER)) != FALSE;
    // Comes last: the action may destroy the window, after which its rectangle and owner could no
    // longer be read.
    current_visit->action(about);
}

// Closes a box that the action failed to close, so a failure cannot hang the run.
void CALLBACK rescue_about(HWND, UINT, UINT_PTR, DWORD)
{
    KillTimer(nullptr, rescue_timer);
    if (HWND about = FindWindowA(kAboutClassName, "About")) {
        if (current_visit) current_visit->forced_close = true;
        DestroyWindow(about);
    }
}

class AboutBox : public ::testing::Test {
protected:
    // Registered once for the suite, as a second registration of the same class name would fail.
    // DefWindowProcA is enough, since the owner only has to exist, be enabled or disabled, and
    // have a position.
    static void SetUpTestSuite()
    {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "OrvTestOwner";
        RegisterClassExA(&wc);
    }

    void SetUp() override
    {
        // 500 x 480 outer pixels at (100, 100); a popup, so no frame is added.
        owner = CreateWindowExA(0, "OrvTestOwner", "Owner", WS_POPUP | WS_VISIBLE, 100, 100, 500, 480,
                                nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(owner, nullptr);
    }
    void TearDown() override
    {
        // The quit test leaves its box open; it is removed here so that FindWindowA cannot find it
        // in the next test.
        if (HWND left = FindWindowA(kAboutClassName, "About")) DestroyWindow(left);
        DestroyWindow(owner);
        current_visit = nullptr;
    }

    // Opens the box and returns what the driver saw. show_about_dialog blocks in its modal loop,
    // so both timers must be set before the call; the loop dispatches them and thereby runs the
    // action on this same thread.
    Visit open_and(std::function<void(HWND)> action)
    {
        Visit visit;
        visit.action = std::move(action);
        current_visit = &visit;
        find_timer = SetTimer(nullptr, 0, 20, find_about);
        rescue_timer = SetTimer(nullptr, 0, 30000, rescue_about);
        show_about_dialog(owner, GetModuleHandleA(nullptr));
        // Either timer may have ended already, in which case KillTimer merely fails. One left
        // alive could fire during a later visit.
        KillTimer(nullptr, find_timer);
        KillTimer(nullptr, rescue_timer);
        // visit is a local variable, so the global pointer must not outlive this call.
        current_visit = nullptr;
        return visit;
    }

    HWND owner = nullptr;
};

TEST_F(AboutBox, EveryWayOfClosingEndsTheBoxAndFreesTheOwner)
{
    struct Way {
        const char* name;
        std::function<void(HWND)> close;
    };
    // Posted messages pass through the box's modal loop, while sent ones go straight to the window
    // procedure; Escape is tried both ways. For Alt+F4, bit 29 of lParam says that Alt is held
    // down.
    const std::vector<Way> ways = {
        {"OK button", [](HWND a) { SendMessageA(GetDlgItem(a, IDOK), BM_CLICK, 0, 0); }},
        {"Enter", [](HWND a) { PostMessageA(a, WM_KEYDOWN, VK_RETURN, 1); }},
        {"Escape", [](HWND a) { PostMessageA(a, WM_KEYDOWN, VK_ESCAPE, 1); }},
        {"Escape sent to the window itself", [](HWND a) { SendMessageA(a, WM_KEYDOWN, VK_ESCAPE, 1); }},
        {"close box", [](HWND a) { PostMessageA(a, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"Alt+F4", [](HWND a) { PostMessageA(a, WM_SYSKEYDOWN, VK_F4, 1 | (1 << 29)); }},
    };
    // Also opens the box again and again: the class is registered on the first
    // opening only, and every opening makes a new window.
    HWND previous = nullptr;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const Visit visit = open_and(way.close);
        ASSERT_NE(visit.about, nullptr);
        EXPECT_FALSE(visit.forced_close);
        EXPECT_FALSE(visit.owner_enabled_while_open);
        EXPECT_FALSE(IsWindow(visit.about));
        EXPECT_TRUE(IsWindowEnabled(owner));
        EXPECT_EQ(GetForegroundWindow(), owner);
        // Closing the box must not leave a quit request behind, or the main loop would end the
        // program together with the box.
        EXPECT_FALSE(test::take_quit_request());
        EXPECT_NE(visit.about, previous);
        previous = visit.about;
    }
}

TEST_F(AboutBox, OtherKeysAndCommandsLeaveItOpen)
{
    bool still_open = false;
    // Both messages are sent, not posted, so they have been handled by the time IsWindow is asked.
    // Command 3 is neither IDOK (1) nor IDCANCEL (2). The action then destroys the box itself so
    // that open_and can return.
    const Visit visit = open_and([&](HWND a) {
        SendMessageA(a, WM_KEYDOWN, 'A', 1);
        SendMessageA(a, WM_COMMAND, MAKEWPARAM(3, BN_CLICKED), 0);
        still_open = IsWindow(a) != FALSE;
        DestroyWindow(a);
    });
    EXPECT_TRUE(still_open);
    EXPECT_FALSE(visit.forced_close);
}

TEST_F(AboutBox, WindowControlsAndPosition)
{
    struct Expected {
        const char* class_name;
        int id;
        std::string text;
        LONG style;
        RECT rect;
    };
    // The order counts: entries are compared by index with the children in sibling order.
    // Rectangles are relative to the parent.
    const std::vector<Expected> expected = {
        {"Static", 0, kWindowTitle, WS_CHILD | WS_VISIBLE | SS_CENTER, {20, 20, 380, 40}},
        {"Static", 0, "Version 1.0.0", WS_CHILD | WS_VISIBLE | SS_CENTER, {20, 48, 380, 68}},
        {"Static", 0, kCopyrightLine, WS_CHILD | WS_VISIBLE | SS_CENTER, {20, 80, 380, 100}},
        {"Button", IDOK, "OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, {160, 120, 240, 148}},
    };
    std::vector<Expected> seen;
    LONG style = 0, ex_style = 0;
    std::string title;
    HWND owner_of_box = nullptr;
    const Visit visit = open_and([&](HWND a) {
        style = style_of(a);
        ex_style = test::ex_style_of(a);
        title = window_text(a);
        owner_of_box = GetWindow(a, GW_OWNER);
        for (HWND c = GetWindow(a, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            seen.push_back({"", GetDlgCtrlID(c), window_text(c), style_of(c), rect_in_parent(c)});
            // The field is a bare pointer, so it is given a literal; the string returned by
            // class_name is gone at the end of the statement. The comparison ignores case.
            seen.back().class_name = lstrcmpiA(class_name(c).c_str(), "Static") == 0 ? "Static" : "Button";
        }
        PostMessageA(a, WM_CLOSE, 0, 0);
    });

    // The owner is 500 by 480 at (100, 100), so a 400 by 200 box starts at 100 + 100 / 2 = 150 and
    // 100 + 280 / 2 = 240.
    EXPECT_EQ(visit.rect.left, 150);
    EXPECT_EQ(visit.rect.top, 240);
    EXPECT_EQ(visit.rect.right - visit.rect.left, 400);
    EXPECT_EQ(visit.rect.bottom - visit.rect.top, 200);
    EXPECT_EQ(title, "About");
    EXPECT_EQ(owner_of_box, owner);
    const DWORD frame_bits =
        WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME;
    // Popup, visible, caption and system menu: 0x80000000 + 0x10000000 + 0x00C00000 + 0x00080000.
    // The mask also holds the minimize, maximize and sizing bits, so this proves them absent.
    EXPECT_EQ(static_cast<DWORD>(style) & frame_bits, 0x90C80000u);
    EXPECT_NE(ex_style & WS_EX_DLGMODALFRAME, 0);

    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_STREQ(seen[i].class_name, expected[i].class_name);
        EXPECT_EQ(seen[i].id, expected[i].id);
        EXPECT_EQ(seen[i].text, expected[i].text);
        EXPECT_EQ(seen[i].style, expected[i].style) << std::hex << seen[i].style;
        EXPECT_EQ(seen[i].rect.left, expected[i].rect.left);
        EXPECT_EQ(seen[i].rect.top, expected[i].rect.top);
        EXPECT_EQ(seen[i].rect.right, expected[i].rect.right);
        EXPECT_EQ(seen[i].rect.bottom, expected[i].rect.bottom);
    }

    // A window class stays registered after its windows are destroyed, so it can still be queried
    // once the box is closed.
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExA(GetModuleHandleA(nullptr), kAboutClassName, &wc));
    EXPECT_EQ(wc.style, 0u);
    EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(16)));
    EXPECT_EQ(wc.hIcon, nullptr);
    EXPECT_EQ(wc.hIconSm, nullptr);
    EXPECT_NE(wc.hCursor, nullptr);
}

// The main loop is handed a plain quit request with code 0, whatever code the
// request the box's loop took carried.
TEST_F(AboutBox, AQuitRequestEndsTheBoxLoopAndReachesTheMainLoop)
{
    const Visit visit = open_and([](HWND) { PostQuitMessage(7); });
    ASSERT_NE(visit.about, nullptr);
    EXPECT_FALSE(visit.forced_close);
    EXPECT_TRUE(IsWindowEnabled(owner));
    // Starts at a value that is neither 7 nor 0, so the check below passes only if a code was
    // really written.
    WPARAM code = 99;
    EXPECT_TRUE(test::take_quit_request(&code));
    EXPECT_EQ(code, 0u);
    // The box itself is left to the end of the program.
    EXPECT_TRUE(IsWindow(visit.about));
}

// Calls show_about_dialog directly, without open_and and its rescue timer, because no box and no
// loop are expected.
TEST_F(AboutBox, AnOwnerThatIsNoWindowGetsNoBox)
{
    HWND gone = CreateWindowExA(0, "OrvTestOwner", "Gone", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    DestroyWindow(gone);
    // CreateWindowEx fails for a destroyed owner: the loop is not entered and the call returns at once.
    show_about_dialog(gone, GetModuleHandleA(nullptr));
    EXPECT_EQ(FindWindowA(kAboutClassName, "About"), nullptr);
}

}  // namespace
}  // namespace orv
