/*
 * Runs UpdaterLogic, progress_position and failed_action_line without a real window, board or
 * worker thread. A test calls a handler such as on_command or on_status_timer; the logic asks
 * FakeHost and FakeLoader for answers and writes to RecordingView, which keeps the calls as
 * ordered strings to compare. The firmware path is one string shared by test and logic: empty
 * selects the bundled firmware, otherwise the file loader gets it. FakeHost's running flag is set
 * by a successful start and has to be cleared by the test.
 */
#include "app/gui/updater_logic.hpp"

#include "app/gui/updater_ids.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orv {
namespace {

using Events = std::vector<std::string>;

// What choosing the bundled firmware shows, with the version from its one source.
const std::string kBundledLabel = std::string("label: Bundled firmware, version ") + kBundledFirmwareVersion;
const std::string kBundledSelected =
    std::string("log: Selected the bundled firmware (version ") + kBundledFirmwareVersion + ").";

// Turns calls on different controls into one list of strings, so a single vector comparison checks
// texts, values and the order between controls.
class RecordingView final : public MainView {
public:
    void set_status_text(std::string_view text) override { add("status: ", text); }
    void set_firmware_label(std::string_view text) override { add("label: ", text); }
    void show_progress(bool visible) override
    {
        events.push_back(visible ? "progress shown" : "progress hidden");
    }
    void set_progress_position(int position) override
    {
        events.push_back("position " + std::to_string(position));
    }
    void enable_update_button(bool enabled) override
    {
        events.push_back(enabled ? "button enabled" : "button disabled");
    }
    void append_log(std::string_view line) override { add("log: ", line); }

    // Moves the list out and leaves an empty one, so the next call returns only later events.
    // Tests also call it just to drop the events of their setup.
    Events take() { return std::exchange(events, {}); }

    Events events;

private:
    void add(const char* what, std::string_view text) { events.push_back(what + std::string(text)); }
};

// A board that is attached as the test says, seen through the real presence probe.
class FakeDevices final : public DeviceAccess {
public:
    // Only hid_device_present and find_board_ports depend on state; the other overrides give fixed
    // answers, since no test here opens a device.
    std::vector<AttachedBoard> list_boards() override { return {}; }
    std::unique_ptr<HidTransport> open_bootloader(const std::string&) override { return nullptr; }
    std::unique_ptr<DeviceEvents> watch_events() override { return std::make_unique<PolledEvents>(); }
    std::chrono::nanoseconds now() override { return {}; }
    bool hid_device_present(std::uint16_t, std::uint16_t) override
    {
        // Counted because a poll that finds no change writes nothing to the view. The counter is
        // what tells such a poll from one that was skipped.
        ++enumerations;
        return state == DeviceState::Bootloader;
    }
    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t, std::uint16_t) override
    {
        return nullptr;
    }
    std::vector<BoardPort> find_board_ports() override
    {
        // The serial state is shown as one board port; in the two other states the list is empty,
        // and the bootloader is reported through hid_device_present instead.
        if (state == DeviceState::Serial) return {BoardPort{"COM5", "Orvandelix USB Serial (COM5)"}};
        return {};
    }
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string&) override
    {
        return nullptr;
    }
    void pause(std::chrono::milliseconds) override {}

    DeviceState state = DeviceState::None;
    int enumerations = 0;
};

// Stands in for the window's side. A start only notes the bytes and sets running; nothing here
// ends an update, so a test that needs the end sets running back to false and calls on_update_done
// itself.
class FakeHost final : public UpdaterHost {
public:
    bool update_running() const override { return running; }
    void start_worker(const char* data, std::size_t size) override
    {
        // Thrown before anything is noted, so a failed start leaves started empty and running
        // false, and a later start is accepted.
        if (start_error) throw std::system_error(*start_error, "thread creation failed");
        // Copies the range into a vector of its own, so the bytes can still be compared after the
        // caller's buffer is gone.
        started.emplace_back(data, data + size);
        running = true;
    }
    DeviceState poll_device(bool& changed) override { return probe.poll(devices, changed); }
    std::optional<std::string> choose_firmware_file() override
    {
        ++dialogs;
        return dialog_answer;
    }
    void show_about() override { ++about_boxes; }

    bool running = false;
    std::optional<std::error_code> start_error;
    std::vector<std::vector<char>> started;
    FakeDevices devices;
    // The probe is a member rather than a local of poll_device, so the same probe object serves
    // successive ticks and can report a change between them.
    DevicePresenceProbe probe;
    std::optional<std::string> dialog_answer;
    int dialogs = 0;
    int about_boxes = 0;
};

// Notes which source was asked for, in order; the bundled one appears as "<embedded>", which
// cannot be mistaken for the paths used here.
class FakeLoader final : public FirmwareLoader {
public:
    FirmwareLoad load_embedded() override
    {
        requests.push_back("<embedded>");
        return embedded;
    }
    FirmwareLoad load_file(const std::string& path) override
    {
        requests.push_back(path);
        return file;
    }

    // The two default contents differ, so the bytes that reach the worker also show which source
    // they came from.
    FirmwareLoad embedded = FirmwareLoad::loaded({':', '0', '0', '\r', '\n'});
    FirmwareLoad file = FirmwareLoad::loaded({'F', 'I', 'L', 'E'});
    std::vector<std::string> requests;
};

// logic is declared last because it is built from the four members above it and works on them by
// reference. A test can therefore set path directly before a command and read it back afterwards.
class GuiUpdaterLogic : public ::testing::Test {
protected:
    RecordingView view;
    FakeHost host;
    FakeLoader loader;
    std::string path;
    UpdaterLogic logic{view, host, loader, path};
};

// The comparison fixes the order too: the button is disabled before the text appears. A later
// status tick that finds a board enables it.
TEST_F(GuiUpdaterLogic, CreationDisablesTheButtonAndSearches)
{
    logic.on_created();
    EXPECT_EQ(view.take(), (Events{"button disabled", "status: Searching for an ORV..."}));
}

// The rows run one after another on the same logic object; taking the events after each row keeps
// them apart.
TEST_F(GuiUpdaterLogic, UpdateMessages)
{
    struct Case {
        const char* name;
        std::function<void(UpdaterLogic&)> message;
        Events expected;
    };
    // Each progress row expects the bar to be shown before its position is set. 0.9999 gives 999.9
    // and is cut to 999, so 1000 is not shown early. NaN must end as 0, because converting it to
    // int is undefined. Result 3 has a text of its own, while 42 and -1 share the fallback.
    const std::vector<Case> cases = {
        {"progress below 0", [](auto& l) { l.on_update_progress(-0.5f); }, {"progress shown", "position 0"}},
        {"progress just below 1",
         [](auto& l) { l.on_update_progress(0.9999f); },
         {"progress shown", "position 999"}},
        {"progress above 1",
         [](auto& l) { l.on_update_progress(2.0f); },
         {"progress shown", "position 1000"}},
        {"progress half", [](auto& l) { l.on_update_progress(0.5f); }, {"progress shown", "position 500"}},
        {"progress NaN",
         [](auto& l) { l.on_update_progress(std::numeric_limits<float>::quiet_NaN()); },
         {"progress shown", "position 0"}},
        {"status", [](auto& l) { l.on_update_status("Erasing..."); }, {"status: Erasing..."}},
        {"log line kept as it is", [](auto& l) { l.on_update_log("a\nb"); }, {"log: a\nb"}},
        {"done 0",
         [](auto& l) { l.on_update_done(0); },
         {"progress hidden", "button enabled", "log: Success: firmware updated."}},
        {"done 3",
         [](auto& l) { l.on_update_done(3); },
         {"progress hidden", "button enabled", "log: Failed: Bootloader device did not appear"}},
        {"done 42",
         [](auto& l) { l.on_update_done(42); },
         {"progress hidden", "button enabled", "log: Failed: Unknown error"}},
        {"done -1",
         [](auto& l) { l.on_update_done(-1); },
         {"progress hidden", "button enabled", "log: Failed: Unknown error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.message(logic);
        EXPECT_EQ(view.take(), c.expected);
        // A message from the worker must neither change the chosen source nor start another
        // update.
        EXPECT_TRUE(path.empty());
        EXPECT_TRUE(host.started.empty());
    }
}

// Done hides the bar but does not block what follows: a progress message handled after it is shown
// like one during the run.
TEST_F(GuiUpdaterLogic, ProgressAfterDoneShowsTheBarAgain)
{
    logic.on_update_done(0);
    view.take();
    logic.on_update_progress(0.25f);
    EXPECT_EQ(view.take(), (Events{"progress shown", "position 250"}));
}

TEST(GuiProgressPosition, ClampsScalesAndTruncates)
{
    // Truncation, not rounding: 0.0015 becomes 1.5 and then 1, and 0.0005 becomes 0. The
    // infinities need the clamp before the conversion to int, which is undefined for them. NaN is
    // covered by the UpdateMessages table.
    const std::vector<std::pair<float, int>> cases = {
        {-0.5f, 0},
        {0.0f, 0},
        {0.0005f, 0},
        {0.0015f, 1},
        {0.5f, 500},
        {0.9999f, 999},
        {1.0f, 1000},
        {2.0f, 1000},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::infinity(), 1000},
    };
    for (const auto& [fraction, position] : cases) {
        SCOPED_TRACE(fraction);
        EXPECT_EQ(progress_position(fraction), position);
    }
}

TEST_F(GuiUpdaterLogic, Commands)
{
    struct Case {
        const char* name;
        std::string path_before;
        std::optional<std::string> dialog_answer;
        // As in WM_COMMAND, the low word carries the control or menu id and the high word the
        // notification code.
        std::uintptr_t wparam;
        Events expected;
        std::string path_after;
        int dialogs;
        int about_boxes;
        std::vector<std::string> loads;
    };
    // The events of an accepted start, in order. The bundled and the file source share them; only
    // the load request tells them apart.
    const Events started = {"button disabled", "progress shown", "position 0",
                            "log: Starting firmware update..."};
    // Rows with a high word set must act on the low word alone: 0xFFFF0000 combined with the
    // button's id is still the button. The update id shifted into the high word leaves 0 in the
    // low word, so nothing happens. A cancelled dialog and one that returns an empty string both
    // count as one dialog and leave path, label and log alone.
    const std::vector<Case> cases = {
        {"update with the bundled firmware", "", {}, IDC_UPDATE_BUTTON, started, "", 0, 0, {"<embedded>"}},
        {"update with a file",
         "D:\\fw\\main.hex",
         {},
         IDC_UPDATE_BUTTON,
         started,
         "D:\\fw\\main.hex",
         0,
         0,
         {"D:\\fw\\main.hex"}},
        {"notification code in the high word",
         "",
         {},
         (std::uintptr_t{0xFFFF} << 16) | IDC_UPDATE_BUTTON,
         started,
         "",
         0,
         0,
         {"<embedded>"}},
        {"bundled firmware from the file state",
         "D:\\fw\\main.hex",
         {},
         IDM_USE_BUILTIN,
         {kBundledLabel, kBundledSelected},
         "",
         0,
         0,
         {}},
        {"bundled firmware, high word set",
         "x.hex",
         {},
         (std::uintptr_t{1} << 16) | IDM_USE_BUILTIN,
         {kBundledLabel, kBundledSelected},
         "",
         0,
         0,
         {}},
        {"file chosen",
         "",
         "D:\\fw\\main.hex",
         IDM_OPEN_FILE,
         {"label: Firmware file: main.hex", "log: Selected firmware file: main.hex"},
         "D:\\fw\\main.hex",
         1,
         0,
         {}},
        {"file replaced",
         "C:\\old.hex",
         "D:\\a/b\\c.hex",
         IDM_OPEN_FILE,
         {"label: Firmware file: c.hex", "log: Selected firmware file: c.hex"},
         "D:\\a/b\\c.hex",
         1,
         0,
         {}},
        {"dialog cancelled", "C:\\old.hex", std::nullopt, IDM_OPEN_FILE, {}, "C:\\old.hex", 1, 0, {}},
        {"dialog returned nothing", "", std::string(), IDM_OPEN_FILE, {}, "", 1, 0, {}},
        {"about", "C:\\old.hex", {}, IDM_ABOUT, {}, "C:\\old.hex", 0, 1, {}},
        {"about, high word set", "", {}, (std::uintptr_t{1} << 16) | IDM_ABOUT, {}, "", 0, 1, {}},
        {"id 0", "p.hex", {}, 0, {}, "p.hex", 0, 0, {}},
        {"log control id", "p.hex", {}, IDC_LOG, {}, "p.hex", 0, 0, {}},
        {"unknown menu id", "p.hex", {}, 203, {}, "p.hex", 0, 0, {}},
        {"update id in the high word only",
         "p.hex",
         {},
         std::uintptr_t{IDC_UPDATE_BUTTON} << 16,
         {},
         "p.hex",
         0,
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row instead of the fixture's: a row that starts an update leaves
        // running true, and the next update row would then be ignored.
        RecordingView v;
        FakeHost h;
        FakeLoader l;
        std::string p = c.path_before;
        UpdaterLogic logic_under_test(v, h, l, p);
        h.dialog_answer = c.dialog_answer;

        logic_under_test.on_command(c.wparam);

        EXPECT_EQ(v.events, c.expected);
        EXPECT_EQ(p, c.path_after);
        EXPECT_EQ(h.dialogs, c.dialogs);
        EXPECT_EQ(h.about_boxes, c.about_boxes);
        EXPECT_EQ(l.requests, c.loads);
        // The loads in this table succeed, so each one must lead to exactly one worker start, and
        // no start may happen without a load.
        EXPECT_EQ(h.started.size(), c.loads.size());
    }
}

// The second command finds the path already empty and still writes label and log; there is no
// shortcut for an unchanged choice.
TEST_F(GuiUpdaterLogic, BundledFirmwareTwiceLogsTwice)
{
    path = "D:\\fw\\main.hex";
    logic.on_command(IDM_USE_BUILTIN);
    logic.on_command(IDM_USE_BUILTIN);
    const Events once = {kBundledLabel, kBundledSelected};
    Events twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(view.take(), twice);
    EXPECT_TRUE(path.empty());
}

TEST_F(GuiUpdaterLogic, StartHandsTheExactBytesToTheWorker)
{
    // A zero byte in the middle: handled as a C string, the content would end after two bytes
    // instead of six.
    loader.file = FirmwareLoad::loaded({':', '0', '\0', '\r', '\n', 'x'});
    path = "D:\\fw\\main.hex";
    logic.on_command(IDC_UPDATE_BUTTON);
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0], (std::vector<char>{':', '0', '\0', '\r', '\n', 'x'}));
}

// Tries both ways in, the direct call and the button. The empty request list shows that the
// running check comes before the load, and the empty event list that it comes before any control
// is touched.
TEST_F(GuiUpdaterLogic, StartWhileRunningDoesNothingAtAll)
{
    host.running = true;
    logic.start_update("");
    logic.on_command(IDC_UPDATE_BUTTON);
    EXPECT_TRUE(view.events.empty());
    EXPECT_TRUE(loader.requests.empty());
    EXPECT_TRUE(host.started.empty());
}

// The source commands do not ask whether an update runs: they change the path,
// the label and the log at once, and the running update keeps its own copy.
TEST_F(GuiUpdaterLogic, ChoosingASourceDuringAnUpdateTakesEffectAtOnce)
{
    logic.on_command(IDC_UPDATE_BUTTON);
    ASSERT_TRUE(host.running);
    view.take();

    host.dialog_answer = "D:\\fw\\next.hex";
    logic.on_command(IDM_OPEN_FILE);
    EXPECT_EQ(path, "D:\\fw\\next.hex");
    logic.on_command(IDM_USE_BUILTIN);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(view.take(), (Events{"label: Firmware file: next.hex", "log: Selected firmware file: next.hex",
                                   kBundledLabel, kBundledSelected}));
    // Still the one start with the bundled bytes, so neither choice restarted the worker or
    // altered what it had been given.
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0], (std::vector<char>{':', '0', '0', '\r', '\n'}));
}

// The load comes before the controls change: a failure shows neither the starting line nor the
// progress bar and leaves the button as it was. That is also why the rows can share one logic
// object.
TEST_F(GuiUpdaterLogic, EveryLoadFailureLogsOneLineAndChangesNothingElse)
{
    struct Case {
        LoadFailure failure;
        bool from_file;
        const char* line;
    };
    const std::vector<Case> cases = {
        {LoadFailure::EmbeddedNotFound, false, "Embedded firmware not found."},
        {LoadFailure::EmbeddedUnreadable, false, "Embedded firmware unreadable."},
        {LoadFailure::FileOpenFailed, true, "Could not open the selected file."},
        {LoadFailure::FileSizeUnusable, true, "The selected file is empty or its size could not be read."},
        {LoadFailure::FileReadShort, true, "Failed to read the entire firmware file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The path decides which loader function is called, so the failure has to be put into the
        // matching slot on the next line.
        path = c.from_file ? "D:\\fw\\main.hex" : "";
        (c.from_file ? loader.file : loader.embedded) = FirmwareLoad::failed(c.failure);

        logic.on_command(IDC_UPDATE_BUTTON);

        EXPECT_EQ(view.take(), (Events{std::string("log: ") + c.line}));
        EXPECT_EQ(path, c.from_file ? "D:\\fw\\main.hex" : "");
        EXPECT_TRUE(host.started.empty());
    }
}

TEST_F(GuiUpdaterLogic, AWorkerThatCannotStartLeavesTheWindowUsable)
{
    host.start_error = std::make_error_code(std::errc::resource_unavailable_try_again);
    logic.on_command(IDC_UPDATE_BUTTON);
    const Events events = view.take();
    // Four events of the normal start, then the error line, the hidden bar and the enabled button.
    // Without the last two the window would stay in its updating state with no worker to end it.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[3], "log: Starting firmware update...");
    // Only the beginning is compared, since std::system_error adds the error code's own message,
    // whose wording depends on the platform. rfind with position 0 tests for a prefix.
    EXPECT_EQ(events[4].rfind("log: Could not start the update: thread creation failed", 0), 0u) << events[4];
    EXPECT_EQ(events[5], "progress hidden");
    EXPECT_EQ(events[6], "button enabled");

    // The next press tries again.
    host.start_error.reset();
    logic.on_command(IDC_UPDATE_BUTTON);
    EXPECT_EQ(host.started.size(), 1u);
}

// The rows form one sequence on the same probe, so their order matters: each expectation depends
// on the board state last polled.
TEST_F(GuiUpdaterLogic, StatusDisplayFollowsTheBoardOnlyOnChanges)
{
    struct Tick {
        const char* name;
        DeviceState board;
        bool running;
        Events expected;
        bool polled;
    };
    const char* none = "status: No ORV detected. Connect an ORV to update.";
    const char* serial = "status: ORV detected - ready to update.";
    const char* bootloader = "status: ORV in bootloader mode - ready.";
    // While an update runs, the board may change to bootloader and to none without being looked
    // at. The serial state polled afterwards equals the one polled before the update, so that tick
    // writes nothing.
    const std::vector<Tick> ticks = {
        {"first tick always writes", DeviceState::None, false, {none, "button disabled"}, true},
        {"same state", DeviceState::None, false, {}, true},
        {"plugged in", DeviceState::Serial, false, {serial, "button enabled"}, true},
        {"still there", DeviceState::Serial, false, {}, true},
        {"update running: no poll", DeviceState::Bootloader, true, {}, false},
        {"still running", DeviceState::None, true, {}, false},
        {"back as before the update", DeviceState::Serial, false, {}, true},
        {"bootloader", DeviceState::Bootloader, false, {bootloader, "button enabled"}, true},
        {"unplugged", DeviceState::None, false, {none, "button disabled"}, true},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.name);
        host.devices.state = t.board;
        host.running = t.running;
        const int before = host.devices.enumerations;

        logic.on_status_timer();

        EXPECT_EQ(view.take(), t.expected);
        // The count is compared with its value before the tick, because one poll may ask for more
        // than one HID device.
        EXPECT_EQ(host.devices.enumerations > before, t.polled);
    }
}

TEST_F(GuiUpdaterLogic, UpdateEndingWithTheBoardGoneDisablesTheButtonAtTheNextTick)
{
    host.devices.state = DeviceState::Serial;
    logic.on_status_timer();
    logic.on_command(IDC_UPDATE_BUTTON);
    ASSERT_TRUE(host.running);
    logic.on_update_status("Firmware update complete.");
    // Done by hand, since FakeHost does not end an update; with running still true the tick below
    // would skip its poll.
    host.running = false;
    logic.on_update_done(0);
    view.take();

    // on_update_done has just enabled the button without regard to the board. The next tick sees
    // the change from serial to none and disables it again.
    host.devices.state = DeviceState::None;
    logic.on_status_timer();
    EXPECT_EQ(view.take(), (Events{"status: No ORV detected. Connect an ORV to update.", "button disabled"}));
}

// std::bad_alloc derives from std::exception, so it has to be recognised before the general case
// or it would get the "Unexpected error" text. The thrown int has no what(), so its line ends
// without a detail.
TEST(GuiFailedActionLine, NamesWhatEndedTheAction)
{
    EXPECT_EQ(failed_action_line(std::make_exception_ptr(std::bad_alloc())),
              "Out of memory: the last action was not completed.");
    EXPECT_EQ(failed_action_line(std::make_exception_ptr(std::runtime_error("boom"))),
              "Unexpected error: boom");
    EXPECT_EQ(failed_action_line(std::make_exception_ptr(42)), "Unexpected error.");
}

}  // namespace
}  // namespace orv
