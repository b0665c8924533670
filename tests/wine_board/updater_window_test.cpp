// The production orv-updater.exe, unchanged, against the virtual ORV board on
// Wine's HID stack, driven from outside as a user would: it reads the status
// line, clicks the button and reads the log. The board's memory is then
// compared with the bundled firmware.
//   orv_wine_board_window_tests [--shots]   (--shots: under tools/gui-test.sh --shots)
#include "app/gui/app_texts.hpp"
#include "app/gui/updater_ids.hpp"
#include "app/win/updater_app.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/wine_hid/driver/board_link.h"
#include "sim/wine_hid/virtual_board.hpp"
#include "tests/wine_board/board_test_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if !defined(ORV_UPDATER_EXE) || !defined(ORV_BUNDLED_HEX)
#error "ORV_UPDATER_EXE and ORV_BUNDLED_HEX must name the program and the bundled firmware"
#endif

namespace orv {
namespace {

using test::bundled_image;
using test::wait_until;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNoBoard[] = "No ORV detected. Connect an ORV to update.";
constexpr char kBootloaderReady[] = "ORV in bootloader mode - ready.";
constexpr char kSerialReady[] = "ORV detected - ready to update.";
constexpr char kSuccess[] = "Success: firmware updated.";
// Far above what each takes on two loaded cores: a status change comes
// within a tick or two of 250 ms once Wine's PnP manager has caught up.
constexpr auto kWindowWait = 60s;
constexpr auto kStatusWait = 60s;
constexpr auto kUpdateWait = 120s;
constexpr DWORD kAnswerWaitMs = 30000;  // a control's answer to WM_GETTEXT
constexpr DWORD kExitWaitMs = 60000;

bool g_shots = false;

// Text of a control in the other process: WM_GETTEXT is marshalled, GetWindowText is not.
std::string text_of(HWND control)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kAnswerWaitMs, &length)) {
        return {};
    }
    std::string text(length + 1, '\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                        kAnswerWaitMs, &copied);
    text.resize(copied);
    return text;
}

std::string last_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const auto end_of_previous = text.find_last_of('\n');
    return end_of_previous == std::string::npos ? text : text.substr(end_of_previous + 1);
}

// Asks tools/gui-test.sh for a picture of the window and waits for its answer.
void shot(const char* name, HWND window)
{
    if (!g_shots) {
        return;
    }
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("@shot %s %ld %ld %ld %ld\n", name, r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::fflush(stdout);
    char answer[64] = "";
    EXPECT_TRUE(std::fgets(answer, sizeof answer, stdin) != nullptr && std::strncmp(answer, "ok", 2) == 0)
        << "no answer to the screenshot " << name;
}

// orv-updater.exe in a process of its own, closed through its window.
class Updater {
public:
    Updater()
    {
        std::string command = std::string("\"") + ORV_UPDATER_EXE + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessA(ORV_UPDATER_EXE, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process_)) {
            ADD_FAILURE() << "cannot start " << ORV_UPDATER_EXE << ", error " << GetLastError();
            return;
        }
        CloseHandle(process_.hThread);
        // The window can be found while it is still being created; it is shown once its controls exist.
        const bool shown = wait_until(
            [&] {
                window_ = FindWindowA(kMainWindowClassName, kWindowTitle);
                return window_ != nullptr && IsWindowVisible(window_);
            },
            kWindowWait);
        EXPECT_TRUE(shown) << "no main window";
    }

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    ~Updater()
    {
        if (process_.hProcess == nullptr) {
            return;
        }
        if (window_ != nullptr) {
            PostMessageA(window_, WM_CLOSE, 0, 0);
        }
        if (WaitForSingleObject(process_.hProcess, kExitWaitMs) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "orv-updater.exe did not exit";
            TerminateProcess(process_.hProcess, 1);
            WaitForSingleObject(process_.hProcess, 5000);
        } else {
            DWORD code = 1;
            GetExitCodeProcess(process_.hProcess, &code);
            EXPECT_EQ(code, 0u) << "exit code of orv-updater.exe";
        }
        CloseHandle(process_.hProcess);
    }

    bool running() const { return window_ != nullptr; }
    HWND window() const { return window_; }
    HWND control(int id) const { return GetDlgItem(window_, id); }
    std::string status() const { return text_of(control(IDC_STATUS)); }
    std::string log() const { return text_of(control(IDC_LOG)); }
    bool button_enabled() const { return IsWindowEnabled(control(IDC_UPDATE_BUTTON)) != FALSE; }
    void click() const { PostMessageA(control(IDC_UPDATE_BUTTON), BM_CLICK, 0, 0); }

    // True once the status line and the button agree with `text` and `enabled`.
    bool wait_for_state(const char* text, bool enabled) const
    {
        return wait_until([&] { return status() == text && button_enabled() == enabled; }, kStatusWait);
    }

private:
    PROCESS_INFORMATION process_{};
    HWND window_ = nullptr;
};

class ProductionWindow : public ::testing::Test {
protected:
    // The board with its devices reported to the driver, and gone from the bus
    // before the program starts looking.
    std::unique_ptr<sim::VirtualBoard> start_board(bool plugged, bool in_application = false)
    {
        sim::VirtualBoardOptions options;
        options.board.start_in_bootloader = !in_application;
        options.serial_side = in_application;
        options.plugged = plugged;
        auto board = std::make_unique<sim::VirtualBoard>(options);
        EXPECT_TRUE(board->wait_for_driver(test::kDriverWait))
            << "orvboard.sys did not connect within " << test::kDriverWait.count() << " s: is it installed?";
        const std::uint8_t bits = in_application ? ORV_PRESENT_SERIAL : ORV_PRESENT_BOOTLOADER;
        EXPECT_TRUE(board->wait_for_reported(plugged ? bits : 0, test::kDeviceWait));
        return board;
    }

    // Clicks the button and waits for the log's verdict; the log at the end.
    static std::string run_update(const Updater& updater, double& seconds)
    {
        const auto start = Clock::now();
        updater.click();
        const bool ended = wait_until(
            [&] {
                const std::string log = updater.log();
                return log.find(kSuccess) != std::string::npos || log.find("Failed: ") != std::string::npos;
            },
            kUpdateWait);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(ended) << "the update did not end";
        return updater.log();
    }

    static void expect_bundled_firmware(sim::VirtualBoard& board)
    {
        const auto comparison = sim::compare_program_memory(board.board(), bundled_image());
        EXPECT_TRUE(comparison.matches()) << sim::describe(comparison);
        EXPECT_EQ(comparison.compared, 35022u);
        EXPECT_TRUE(board.board().bootloader().violations().empty());
        EXPECT_EQ(board.board().bootloader().command_count(BootloaderCommand::Reset), 1u);
    }
};

TEST_F(ProductionWindow, UpdatesTheBoardAttachedInBootloaderMode)
{
    const auto board = start_board(true);
    const Updater updater;
    ASSERT_TRUE(updater.running());

    ASSERT_TRUE(updater.wait_for_state(kBootloaderReady, true))
        << "status '" << updater.status() << "', button "
        << (updater.button_enabled() ? "enabled" : "disabled");
    double seconds = 0;
    const std::string log = run_update(updater, seconds);
    std::printf("orv-updater.exe from bootloader mode: click to result %.2f s; log:\n%s", seconds,
                log.c_str());
    shot("wine-board-updated", updater.window());

    EXPECT_EQ(last_line(log), kSuccess);
    expect_bundled_firmware(*board);
    // Reset took the bootloader away and nothing came back (no serial side).
    EXPECT_TRUE(updater.wait_for_state(kNoBoard, false)) << "status '" << updater.status() << "'";
}

// The whole life cycle through the production code: the COM port, "BL", the
// bootloader, the flash, the Reset, and the application back on its port.
TEST_F(ProductionWindow, UpdatesTheBoardFromItsApplication)
{
    const auto board = start_board(true, true);
    ASSERT_TRUE(wait_until([&] { return board->serial_relay_connected(); }, test::kDeviceWait))
        << "no pty relay: run the test under tools/wine-board-serial.py";
    const Updater updater;
    ASSERT_TRUE(updater.running());

    ASSERT_TRUE(updater.wait_for_state(kSerialReady, true))
        << "status '" << updater.status() << "', button "
        << (updater.button_enabled() ? "enabled" : "disabled");
    double seconds = 0;
    const std::string log = run_update(updater, seconds);
    std::printf("orv-updater.exe from the application: click to result %.2f s; log:\n%s", seconds,
                log.c_str());
    shot("wine-board-updated-from-application", updater.window());

    EXPECT_EQ(last_line(log), kSuccess);
    EXPECT_EQ(log.find("may still be restarting"), std::string::npos) << "the application did not come back";
    EXPECT_EQ(board->serial_lines(), std::vector<std::string>{"BL"});
    expect_bundled_firmware(*board);
    // Back as its serial port, as before the update: the ticks rewrite nothing.
    EXPECT_TRUE(board->wait_for_reported(ORV_PRESENT_SERIAL, test::kDeviceWait));
    Sleep(1000);
    EXPECT_EQ(updater.status(), "Firmware update complete.");
    EXPECT_TRUE(updater.button_enabled());
}

TEST_F(ProductionWindow, DetachedBoardKeepsTheButtonDisabledUntilPluggedIn)
{
    const auto board = start_board(false);
    const Updater updater;
    ASSERT_TRUE(updater.running());

    ASSERT_TRUE(updater.wait_for_state(kNoBoard, false))
        << "status '" << updater.status() << "', button "
        << (updater.button_enabled() ? "enabled" : "disabled");
    // Several ticks later it still says so.
    Sleep(1000);
    EXPECT_EQ(updater.status(), kNoBoard);
    EXPECT_FALSE(updater.button_enabled());
    shot("wine-board-detached", updater.window());

    const auto plugged_at = Clock::now();
    board->plug();
    ASSERT_TRUE(updater.wait_for_state(kBootloaderReady, true))
        << "status '" << updater.status() << "', button "
        << (updater.button_enabled() ? "enabled" : "disabled");
    std::printf("plugged in: status and button changed after %.0f ms (ticks every 250 ms)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - plugged_at).count());

    board->unplug();
    EXPECT_TRUE(updater.wait_for_state(kNoBoard, false)) << "status '" << updater.status() << "'";
    EXPECT_EQ(board->reports_in(), 0u) << "the window sent reports without a click";
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        orv::g_shots = orv::g_shots || std::strcmp(argv[i], "--shots") == 0;
    }
    return RUN_ALL_TESTS();
}
