// What the main window shows of whole simulated updates, against recordings
// made earlier and kept in window_recordings/. The window's path is followed
// exactly: the button's WM_COMMAND reaches UpdaterLogic, which starts the
// UpdateWorker; the worker runs the bundled firmware into a SimBoard on a
// virtual clock and posts its messages; each message is handed to UpdaterLogic
// as the window procedure hands it on; UpdaterLogic works on a view that notes
// every operation. Each stimulus is one line: the message with its exact
// parameters (a fraction as its bits and its shortest decimal), then what the
// controls were told. Any change between the workflow and the controls, in a
// text, a number or the order, shows up as a differing line.
//
// To record the files afresh after a deliberate change, run with
// ORV_RECORD_FIXTURES=1, e.g.
//   ORV_RECORD_FIXTURES=1 build/linux/tests/app/orv_app_window_recording_tests
// and review the difference before committing it.
#include "app/firmware_loading/firmware_loading.hpp"
#include "app/gui/updater_ids.hpp"
#include "app/gui/updater_logic.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "update/message_poster.hpp"
#include "update/presence_probe.hpp"
#include "update/update_worker.hpp"
#include "update/window_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#ifndef ORV_WINDOW_RECORDINGS
#error "ORV_WINDOW_RECORDINGS must name the directory of the recordings"
#endif

namespace orv {
namespace {

// A whole update takes well under a second of real time on the virtual clock.
constexpr auto kMessageWait = std::chrono::seconds(60);

HWND__* const kWindow = reinterpret_cast<HWND__*>(0x5150);

std::string in_quotes(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte >= 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// The float's bits and its shortest decimal that reads back as the same float.
std::string exact(float value)
{
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%08X", static_cast<unsigned>(std::bit_cast<std::uint32_t>(value)));
    char decimal[32];
    const auto end = std::to_chars(decimal, decimal + sizeof decimal, value).ptr;
    return std::string(bits) + " " + std::string(decimal, end);
}

// The controls, as operations in the order they came.
class NotingView final : public MainView {
public:
    void set_status_text(std::string_view text) override { note("status " + in_quotes(text)); }
    void set_firmware_label(std::string_view text) override { note("label " + in_quotes(text)); }
    void show_progress(bool visible) override { note(visible ? "progress shown" : "progress hidden"); }
    void set_progress_position(int position) override { note("position " + std::to_string(position)); }
    void enable_update_button(bool enabled) override { note(enabled ? "button enabled" : "button disabled"); }
    void append_log(std::string_view line) override { note("log " + in_quotes(line)); }

    // What was noted since the last call, "-" for nothing.
    std::string take()
    {
        std::string taken = noted_.empty() ? "-" : noted_;
        noted_.clear();
        return taken;
    }

private:
    void note(const std::string& operation) { noted_ += (noted_.empty() ? "" : "; ") + operation; }

    std::string noted_;
};

// The window's message queue: posts from the worker's thread, taken in order
// by the test's.
class QueuePoster final : public MessagePoster {
public:
    struct Posted {
        HWND__* window;
        unsigned int message;
        std::uintptr_t wparam;
        std::intptr_t lparam;
    };

    ~QueuePoster() override
    {
        // Strings of a run that was not followed to its end.
        for (const Posted& posted : queue_) {
            if (posted.message == WM_UPDATE_LOG || posted.message == WM_UPDATE_STATUS) {
                take_message_string(posted.lparam);
            }
        }
    }

    bool post(HWND__* window, unsigned int message, std::uintptr_t wparam,
              std::intptr_t lparam) noexcept override
    {
        try {
            const std::lock_guard lock(mutex_);
            queue_.push_back({window, message, wparam, lparam});
        } catch (...) {
            return false;
        }
        posted_.notify_all();
        return true;
    }

    std::optional<Posted> next()
    {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, kMessageWait, [this] { return !queue_.empty(); })) return std::nullopt;
        const Posted posted = queue_.front();
        queue_.pop_front();
        return posted;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Posted> queue_;
};

// The window's worker, presence probe and dialogs, over the simulated board.
class WindowHost final : public UpdaterHost {
public:
    WindowHost(DeviceAccess& devices, MessagePoster& poster) : devices_(devices), worker_(devices, poster) {}

    bool update_running() const override { return worker_.is_running(); }
    void start_worker(const char* data, std::size_t size) override { worker_.start(kWindow, data, size); }
    DeviceState poll_device(bool& changed) override { return probe_.poll(devices_, changed); }
    std::optional<std::string> choose_firmware_file() override { return std::nullopt; }
    void show_about() override {}

private:
    DeviceAccess& devices_;
    DevicePresenceProbe probe_;
    UpdateWorker worker_;
};

// The bundled firmware, as the program's resource holds it.
class BundledLoader final : public FirmwareLoader {
public:
    FirmwareLoad load_embedded() override
    {
        const std::string_view text = bundled_firmware();
        return FirmwareLoad::loaded({text.begin(), text.end()});
    }
    FirmwareLoad load_file(const std::string&) override
    {
        return FirmwareLoad::failed(LoadFailure::FileOpenFailed);
    }
};

struct Scenario {
    const char* name;  // also the recording's file name
    const char* what;
    sim::BoardFaults faults;
    UpdateResult result;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct Recording {
    std::vector<std::string> lines;
    std::optional<std::int32_t> result;
};

// One update as the window lives it: created, a status tick, the click, every
// message of the run up to DONE, and the tick after it.
Recording record(const Scenario& scenario)
{
    sim::VirtualClock clock;
    sim::SimBoard board(clock);
    board.set_faults(scenario.faults);
    sim::SimDevices devices(board);
    devices.set_recording(false);
    QueuePoster queue;
    NotingView view;
    BundledLoader loader;
    std::string firmware_path;  // empty: the bundled firmware
    WindowHost host(devices, queue);
    UpdaterLogic logic(view, host, loader, firmware_path);

    Recording recording;
    auto& lines = recording.lines;
    lines.push_back("# What the window shows of one simulated update: " + std::string(scenario.what) + ".");
    lines.push_back("# Written by orv_app_window_recording_tests with ORV_RECORD_FIXTURES=1; one stimulus a");
    lines.push_back("# line, then what the controls were told.");

    logic.on_created();
    lines.push_back("created: " + view.take());
    logic.on_status_timer();
    lines.push_back("tick: " + view.take());
    logic.on_command(IDC_UPDATE_BUTTON);  // BN_CLICKED is 0 in the high word
    lines.push_back("click: " + view.take());

    for (;;) {
        const std::optional<QueuePoster::Posted> posted = queue.next();
        if (!posted) {
            ADD_FAILURE() << "no WM_UPDATE_DONE within " << kMessageWait.count() << " s";
            return recording;
        }
        EXPECT_EQ(posted->window, kWindow);
        // As the window procedure passes each message on.
        std::string stimulus;
        switch (posted->message) {
        case WM_UPDATE_LOG:
            if (auto line = take_message_string(posted->lparam)) {
                stimulus = "LOG " + in_quotes(*line);
                logic.on_update_log(*line);
            } else {
                stimulus = "LOG null";
            }
            break;
        case WM_UPDATE_PROGRESS: {
            const float fraction = fraction_from_lparam(posted->lparam);
            stimulus = "PROGRESS " + exact(fraction);
            logic.on_update_progress(fraction);
            break;
        }
        case WM_UPDATE_STATUS:
            if (auto text = take_message_string(posted->lparam)) {
                stimulus = "STATUS " + in_quotes(*text);
                logic.on_update_status(*text);
            } else {
                stimulus = "STATUS null";
            }
            break;
        case WM_UPDATE_DONE: {
            const auto result = static_cast<std::int32_t>(result_from_wparam(posted->wparam));
            stimulus = "DONE " + std::to_string(result);
            logic.on_update_done(result);
            recording.result = result;
            break;
        }
        default: stimulus = "message " + std::to_string(posted->message); break;
        }
        if (posted->wparam != 0 && posted->message != WM_UPDATE_DONE) {
            stimulus += " wparam " + std::to_string(posted->wparam);
        }
        lines.push_back(stimulus + ": " + view.take());
        if (posted->message == WM_UPDATE_DONE) break;
    }

    logic.on_status_timer();
    lines.push_back("tick: " + view.take());
    return recording;
}

std::string recording_path(const Scenario& scenario)
{
    return std::string(ORV_WINDOW_RECORDINGS) + "/" + scenario.name + ".txt";
}

bool recording_wanted()
{
    const char* value = std::getenv("ORV_RECORD_FIXTURES");
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::vector<std::string>> read_lines(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

class WindowRecording : public ::testing::TestWithParam<Scenario> {};

TEST_P(WindowRecording, WindowShowsWhatWasRecorded)
{
    const Scenario& scenario = GetParam();
    const Recording run = record(scenario);
    ASSERT_TRUE(run.result.has_value());
    // A recording of a run that went wrong would be no reference.
    ASSERT_EQ(*run.result, static_cast<std::int32_t>(scenario.result));

    const std::string path = recording_path(scenario);
    if (recording_wanted()) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        for (const std::string& line : run.lines) {
            file << line << '\n';
        }
        file.close();
        ASSERT_TRUE(file) << "cannot write " << path;
        std::printf("recorded %zu lines into %s\n", run.lines.size(), path.c_str());
        return;
    }

    const auto recorded = read_lines(path);
    ASSERT_TRUE(recorded.has_value()) << "no recording at " << path << " (ORV_RECORD_FIXTURES=1 makes one)";
    const std::size_t common = std::min(recorded->size(), run.lines.size());
    for (std::size_t i = 0; i < common; ++i) {
        if ((*recorded)[i] != run.lines[i]) {
            ADD_FAILURE() << path << ":" << i + 1 << " differs (ORV_RECORD_FIXTURES=1 records it afresh)\n"
                          << "  recorded: " << (*recorded)[i] << "\n"
                          << "  now:      " << run.lines[i];
            return;
        }
    }
    EXPECT_EQ(run.lines.size(), recorded->size())
        << path << ": the same up to line " << common << ", then "
        << (run.lines.size() > common ? "the run goes on: " + run.lines[common]
                                      : "the recording goes on: " + (*recorded)[common]);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, WindowRecording,
    ::testing::Values(
        Scenario{
            "bundled_update", "the bundled firmware into a board in its application", {}, UpdateResult::Ok},
        Scenario{"bootloader_never_appears",
                 "the board leaves its serial port after \"BL\", and no bootloader comes",
                 {.bootloader_never_appears = true},
                 UpdateResult::BootloaderNotFound},
        Scenario{"unplugged_while_programming",
                 "the board is unplugged at its 200th bootloader packet, while it is being programmed",
                 {.bootloader = {.unplug_at_packet = 200}},
                 UpdateResult::ProgramFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
