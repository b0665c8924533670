// orv-update.exe, unchanged, against the virtual ORV board on Wine's HID
// stack: the board listing and a whole update of the bundled firmware, with
// the board's memory compared afterwards and the update's timing reported.
#include "firmware/intel_hex.hpp"
#include "sim/wine_hid/driver/board_link.h"
#include "sim/wine_hid/virtual_board.hpp"
#include "tests/wine_board/board_test_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(ORV_UPDATE_EXE) || !defined(ORV_BUNDLED_HEX)
#error "ORV_UPDATE_EXE and ORV_BUNDLED_HEX must name the program and the bundled firmware"
#endif

namespace orv {
namespace {

using test::bundled_image;
using test::wait_until;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper limit in milliseconds on one run of the program, two minutes; it applies to the short
// --list runs as well as to a whole update.
constexpr DWORD kRunLimitMs = 120000;

// The time is taken when the read that completes the line returns, so lines arriving in one read
// share the same value.
struct Line {
    double at;  // seconds from the start of the program
    std::string text;
};

// The exit code starts as a value no test accepts: if the pipe or the process cannot be created,
// the run comes back with it and with no lines.
struct ProgramRun {
    DWORD exit_code = 0xFFFFFFFF;
    std::vector<Line> lines;  // stdout

    // Matches within a single line only. An empty text matches the first line there is, so
    // settle() handles its empty case separately.
    bool has_line_containing(const std::string& text) const
    {
        for (const Line& line : lines) {
            if (line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all() const
    {
        std::string text;
        for (const Line& line : lines) {
            text += line.text + "\n";
        }
        return text;
    }
};

// Runs orv-update.exe with `arguments`, its stdout read line by line as it
// comes; stopped (by its handle) when it outlives kRunLimitMs.
ProgramRun run_orv_update(const std::string& arguments)
{
    ProgramRun run;
    // Both pipe ends are created inheritable because the child needs the write end; the read end
    // has the flag taken away again below, so it stays with this process.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed, error " << GetLastError();
        return run;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // This flag replaces all three standard handles at once, so stderr and stdin are passed on
    // explicitly. Only stdout goes into the pipe, and stderr text never appears in the lines.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The path is quoted so that a space in it does not split the program name. CreateProcessA
    // takes a non-const pointer, hence the std::string buffer.
    std::string command = std::string("\"") + ORV_UPDATE_EXE + "\" " + arguments;
    PROCESS_INFORMATION process{};
    // Taken before the process is created, so every line's time includes the program's start-up.
    const auto start = Clock::now();
    const BOOL started = CreateProcessA(ORV_UPDATE_EXE, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(write_end);  // the child holds the only write end now: EOF when it exits
    if (!started) {
        ADD_FAILURE() << "cannot start " << ORV_UPDATE_EXE << ", error " << GetLastError();
        CloseHandle(read_end);
        return run;
    }
    CloseHandle(process.hThread);

    // Reading has to go on while the main thread waits: a pipe holds a limited amount, and a child
    // blocked on a full one would never exit. Until the join only this thread touches run.lines;
    // the main thread writes just the exit code.
    std::thread reader([&] {
        std::string pending;
        char buffer[4096];
        DWORD count = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) {
            const double at = std::chrono::duration<double>(Clock::now() - start).count();
            pending.append(buffer, count);
            // A read can end anywhere, so only finished lines are taken. With "ab\r\ncd" pending,
            // "ab" is stored and "cd" waits for the next read.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string text = pending.substr(0, end);
                if (!text.empty() && text.back() == '\r') {
                    text.pop_back();
                }
                run.lines.push_back({at, std::move(text)});
                pending.erase(0, end + 1);
            }
        }
        // Output that ends without a newline still counts as a last line.
        if (!pending.empty()) {
            run.lines.push_back({std::chrono::duration<double>(Clock::now() - start).count(), pending});
        }
    });
    if (WaitForSingleObject(process.hProcess, kRunLimitMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "orv-update.exe " << arguments << " did not end";
        // Ending the process also closes its write end, which lets the reader finish and the join
        // below return. The exit code then reads 1.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hProcess);
    // The thread uses run, read_end and start by reference, so it must be finished before the
    // handle is closed and run is returned.
    reader.join();
    CloseHandle(read_end);
    return run;
}

// Waits in order for the driver, the reported presence and, in application mode, the serial relay.
// A missed wait records a failure but still returns the board, so the caller carries on.
std::unique_ptr<sim::VirtualBoard> start_board(bool plugged, bool in_application = false)
{
    sim::VirtualBoardOptions options;
    options.board.start_in_bootloader = !in_application;
    options.serial_side = in_application;
    options.plugged = plugged;
    auto board = std::make_unique<sim::VirtualBoard>(options);
    EXPECT_TRUE(board->wait_for_driver(test::kDriverWait))
        << "orvboard.sys did not connect within " << test::kDriverWait.count() << " s: is it installed?";
    // Without a plugged board the presence awaited is 0, meaning neither device is reported.
    const std::uint8_t bits = in_application ? ORV_PRESENT_SERIAL : ORV_PRESENT_BOOTLOADER;
    EXPECT_TRUE(board->wait_for_reported(plugged ? bits : 0, test::kDeviceWait));
    if (in_application) {
        EXPECT_TRUE(wait_until([&] { return board->serial_relay_connected(); }, test::kDeviceWait))
            << "no pty relay: run the test under tools/wine-board-serial.py";
    }
    return board;
}

// Waits until Wine's device stack has caught up with the board's presence:
// `listed` in orv-update --list, or nothing when empty.
void settle(const std::string& listed)
{
    // The pauses alone add up to 5 seconds; the time of each --list run comes on top.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const ProgramRun run = run_orv_update("--list");
        // Empty means both the COM port and the bootloader device are gone; otherwise finding the
        // wanted text is enough.
        if (listed.empty() ? !run.has_line_containing("COM5") && !run.has_line_containing("pid_003c")
                           : run.has_line_containing(listed)) {
            return;
        }
        Sleep(100);
    }
    ADD_FAILURE() << "the board's presence did not settle";
}

double elapsed_seconds(const std::string& result)
{
    const auto at = result.find("\"elapsed_seconds\":");
    // 18 is the length of the key with its quotes and colon, so atof starts at the number:
    // "elapsed_seconds":12.5, gives 12.5. A missing key gives 0, which only shows up in the
    // printed timing.
    return at == std::string::npos ? 0 : std::atof(result.c_str() + at + 18);
}

TEST(OrvUpdateExe, ListsTheBoardInBootloaderModeAndNothingWithoutIt)
{
    struct Case {
        const char* arguments;
        const char* expected;  // a line containing this, when plugged
    };
    // The raw string keeps its backslashes doubled because JSON escapes them; the plain listing
    // prints each once.
    const Case cases[] = {
        {"--list", "bootloader  \\\\?\\hid#vid_04d8&pid_003c#"},
        {"--list --json", R"("event":"board","mode":"bootloader","node":"\\\\?\\hid#vid_04d8&pid_003c#)"},
    };
    for (const bool plugged : {true, false}) {
        const auto board = start_board(plugged);
        settle(plugged ? "pid_003c" : "");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.arguments) + (plugged ? ", plugged" : ", unplugged"));
            const ProgramRun run = run_orv_update(c.arguments);
            EXPECT_EQ(run.exit_code, 0u) << run.all();
            // Checks both directions: the line must be there when plugged and absent when not.
            EXPECT_EQ(run.has_line_containing(c.expected), plugged) << run.all();
            if (!plugged) {
                EXPECT_FALSE(run.has_line_containing("pid_003c")) << run.all();
            }
        }
        // The count also covers the listings made by settle().
        EXPECT_EQ(board->reports_in(), 0u) << "listing sent reports to the board";
    }
}

TEST(OrvUpdateExe, ListsTheSerialSideAsTheBoardsComPort)
{
    const auto board = start_board(true, true);
    settle("COM5");
    const ProgramRun run = run_orv_update("--list --json");
    EXPECT_EQ(run.exit_code, 0u) << run.all();
    EXPECT_TRUE(run.has_line_containing(R"("event":"board","mode":"application","node":"COM5")"))
        << run.all();
    EXPECT_FALSE(run.has_line_containing("pid_003c")) << run.all();
}

// From bootloader mode, and from the application through the whole life
// cycle (COM port, "BL", bootloader, flash, Reset, the port back).
TEST(OrvUpdateExe, UpdatesTheBoardWithTheBundledFirmware)
{
    const FirmwareImage image = bundled_image();
    for (const bool from_application : {false, true}) {
        SCOPED_TRACE(from_application ? "from the application" : "from bootloader mode");
        // The previous round's board is destroyed at the end of its scope, but its device may stay
        // listed for a while; this waits until it is gone before the next one appears.
        settle("");
        const auto board = start_board(true, from_application);
        settle(from_application ? "COM5" : "pid_003c");

        const ProgramRun run = run_orv_update("--json");
        // Must stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.exit_code, 0u) << run.all();
        const std::string& result = run.lines.back().text;
        EXPECT_NE(result.find(R"("event":"result","code":0,"name":"Ok","text":"Success: firmware updated.")"),
                  std::string::npos)
            << result;
        // The note is expected only from bootloader mode, where no serial port can come back to
        // show that the restart is over.
        EXPECT_EQ(run.has_line_containing("may still be restarting"), !from_application) << run.all();

        // Up to the wait for the restart, which without a serial side lasts the
        // workflow's whole restart wait.
        double flashed_at = 0;
        // 0 stands for not seen yet, so the first matching line sets the time and later ones are
        // ignored.
        for (const Line& line : run.lines) {
            if (flashed_at == 0 && line.text.find("Waiting for the device to restart") != std::string::npos) {
                flashed_at = line.at;
            }
        }
        EXPECT_GT(flashed_at, 0) << run.all();
        std::printf(
            "orv-update.exe %s: elapsed_seconds %.2f; start to \"Waiting for the device to restart...\" "
            "%.2f s, whole run %.2f s\n",
            from_application ? "from the application" : "from bootloader mode", elapsed_seconds(result),
            flashed_at, run.lines.back().at);

        const auto comparison = sim::compare_program_memory(board->board(), image);
        EXPECT_TRUE(comparison.matches()) << sim::describe(comparison);
        // Pins how much was compared, so a match over less of the image does not pass; a bundled
        // firmware of another size needs a new number.
        EXPECT_EQ(comparison.compared, 35022u);
        EXPECT_TRUE(board->board().bootloader().violations().empty());
        // From the application, "BL" must have arrived exactly once; from bootloader mode, nothing
        // may have been sent over serial.
        EXPECT_EQ(board->serial_lines(),
                  from_application ? std::vector<std::string>{"BL"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace orv
