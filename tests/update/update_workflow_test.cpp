// run_update against the simulated board: every failure, the success paths, the
// waits on the virtual clock, and the guarded wrapper.
#include "update/update_workflow.hpp"
#include "update/board_session.hpp"

#include "bootloader/flash.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using sim::Micros;
using test::Recorder;
using test::Report;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What SimDevices records for the serial stage of a good run.
std::vector<std::string> serial_stage()
{
    // The first call looks for a bootloader that is already there; "no" is what leads to the
    // serial port. The port is closed right after the command is written, so these five entries
    // are complete before the wait for the bootloader begins.
    return {"hid_device_present -> no", "find_board_ports -> 1", "open_serial_port COM5 -> ok",
            "write_line BL -> ok", "close_serial"};
}

// `failed` attempts that did not open, each followed by its pause.
void add_attempts(std::vector<std::string>& calls, int failed, const char* attempt)
{
    // Adds two entries per attempt, so 5 failed attempts add 10. The last failed attempt has its
    // pause as well, which is why a wait that gives up ends on "pause 200".
    for (int i = 0; i < failed; ++i) {
        calls.push_back(attempt);
        calls.push_back("pause 200");
    }
}

// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The default board's bootloader enumerates 900 ms after "BL": attempts at 0 to
// 800 ms fail, the sixth opens.
std::vector<std::string> up_to_open_bootloader()
{
    // With a pause of 200 ms the failing attempts fall at 0, 200, 400, 600 and 800 ms, and the one
    // at 1000 ms opens. That makes 5 + 10 + 1 = 16 entries.
    auto calls = serial_stage();
    add_attempts(calls, 5, "open_hid_transport -> null");
    calls.push_back("open_hid_transport -> ok");
    return calls;
}

std::vector<std::string> bootloader_never_opens()
{
    auto calls = serial_stage();
    // 51 attempts at 0, 200, ..., 10000 ms, with a pause after each: 102 entries behind the five
    // of the serial stage.
    add_attempts(calls, 51, "open_hid_transport -> null");
    return calls;
}

// The workflow's mapping of a flash fraction, and the flash procedure's own
// arithmetic for the passes, all in single precision.
float mapped(float f)
{
    // Squeezes the flash's 0 to 1 into 0.05 to 0.95 of the whole run. The product gets a step of
    // its own because the tests compare fractions for exact equality, where a different rounding
    // in the last bit would show.
    const float scaled = f * 0.9f;
    return scaled + 0.05f;
}
// Programming covers 0.15 to 0.6 and verifying 0.6 to 0.95 of the flash. For 56 of 149 bytes
// programming gives 0.15 + 25.2 / 149, about 0.319, which mapped() turns into about 0.337.
// Multiplying before dividing matters for the exact compare.
float program_fraction(float done, float total) { return 0.15f + done * 0.45f / total; }
float verify_fraction(float done, float total) { return 0.6f + done * 0.35f / total; }

class Board {
public:
    explicit Board(sim::BoardConfig config = {}) : board(clock, std::move(config)), devices(board) {}

    // A null recorder stands for a caller without callbacks, so all three callback arguments are
    // then null. `through` puts another DeviceAccess in front, such as a ThrowingDevices wrapped
    // around this board's devices; without it the run talks to the simulated devices directly.
    UpdateResult run(const std::string& hex, Recorder* recorder, DeviceAccess* through = nullptr)
    {
        DeviceAccess& access = through ? *through : devices;
        if (recorder == nullptr) {
            return run_update(access, hex.data(), hex.size(), nullptr, nullptr, nullptr);
        }
        return run_update(access, hex.data(), hex.size(), &Recorder::on_progress, &Recorder::on_log,
                          recorder);
    }

    void expect_memory_holds(const FirmwareImage& image)
    {
        for (const auto& segment : image.segments) {
            // Segments outside program memory, such as the EEPROM bytes of the small image, are
            // not written by the run, so reading them back would prove nothing.
            if (test::in_program_memory(segment)) {
                EXPECT_EQ(board.bootloader().read_memory(segment.address, segment.data.size()), segment.data)
                    << "segment at 0x" << std::hex << segment.address;
            }
        }
        // Correct contents are not enough: the simulated bootloader must also have recorded no
        // violations on the way there.
        EXPECT_THAT(board.bootloader().violations(), IsEmpty());
    }

    // The order of these three members matters: the board is built on the clock and the devices on
    // the board, and members are initialised in the order of their declaration.
    sim::VirtualClock clock;
    sim::SimBoard board;
    sim::SimDevices devices;
};

// ---------------------------------------------------------------------------
// The failure table: one fault per row, exactly one log line, and nothing done
// on the devices after the failing step.

struct FailureCase {
    const char* name;
    sim::BoardFaults faults{};
    // The complete list of device calls, compared for equality, so a call made after the failing
    // step fails the row.
    std::vector<std::string> calls;
    UpdateResult result;
    std::string log;
    std::optional<std::string> last_progress;  // none: no report at all
    // Rows about the devices keep this good image; a row about parsing replaces it.
    std::string hex = test::make_hex(test::small_image());
    bool board_unplugged = false;
    std::optional<std::int32_t> thrown_stage{};  // the transport throws this BootloaderError
};

sim::BoardFaults bootloader_faults(sim::Faults faults)
{
    // The bootloader's faults are a member of the board's, so a row that needs nothing else is
    // wrapped here.
    sim::BoardFaults board;
    board.bootloader = faults;
    return board;
}

std::vector<FailureCase> failure_cases()
{
    // Once the transport is open, a failure must still close it, so the flash failures all share
    // this list of 17 calls.
    const auto flash_failure = concat(up_to_open_bootloader(), {"close_hid"});
    std::vector<FailureCase> cases;
    // The text is an end-of-file record that lacks its last digit. The empty call list shows that
    // the firmware is parsed before any device is touched, so a bad file leaves the board alone.
    cases.push_back({.name = "ParseError",
                     .calls = {},
                     .result = UpdateResult::ParseFailed,
                     .log = "Firmware parse failed: bad record prefix or length",
                     .last_progress = std::nullopt,
                     .hex = ":00000001F"});
    cases.push_back({.name = "NoBoard",
                     .calls = {"hid_device_present -> no", "find_board_ports -> 0"},
                     .result = UpdateResult::NoDevice,
                     .log = "No ORV found.",
                     .last_progress = std::nullopt,
                     .board_unplugged = true});
    // Gives the same result as a missing board; the log line is what tells the two apart. There is
    // no progress yet, since the first report comes after the port has opened.
    cases.push_back(
        {.name = "PortWillNotOpen",
         .faults = {.serial_open_fails = true},
         .calls = {"hid_device_present -> no", "find_board_ports -> 1", "open_serial_port COM5 -> null"},
         .result = UpdateResult::NoDevice,
         .log = "Could not open the ORV serial port.",
         .last_progress = std::nullopt});
    // The port is closed although the write failed, and the progress report shows that it is sent
    // before the command.
    cases.push_back({.name = "CommandWriteFails",
                     .faults = {.command_write_fails = true},
                     .calls = {"hid_device_present -> no", "find_board_ports -> 1",
                               "open_serial_port COM5 -> ok", "write_line BL -> failed", "close_serial"},
                     .result = UpdateResult::BootloaderEntryFailed,
                     .log = "Bootloader command failed.",
                     .last_progress = "Entering bootloader..."});
    cases.push_back({.name = "BootloaderNeverAppears",
                     .faults = {.bootloader_never_appears = true},
                     .calls = bootloader_never_opens(),
                     .result = UpdateResult::BootloaderNotFound,
                     .log = "Bootloader device did not appear.",
                     .last_progress = "Waiting for bootloader device..."});
    // A bootloader that is present but cannot be opened looks just like one that is absent: same
    // calls, same result and same log line as the row above, after the full wait.
    cases.push_back({.name = "BootloaderPresentButWillNotOpen",
                     .faults = {.bootloader_open_fails = true},
                     .calls = bootloader_never_opens(),
                     .result = UpdateResult::BootloaderNotFound,
                     .log = "Bootloader device did not appear.",
                     .last_progress = "Waiting for bootloader device..."});

    const auto flash_case = [&](const char* name, sim::Faults faults, UpdateResult result,
                                const char* message, const char* last_progress) {
        cases.push_back({.name = name,
                         .faults = bootloader_faults(faults),
                         .calls = flash_failure,
                         .result = result,
                         .log = std::string("Flash failed: ") + message,
                         .last_progress = last_progress});
    };
    // Packets are counted from 0. The query is packet 0, the erase 1, the first program packet 3,
    // the first program-complete 5 and the first get-data 8. A failure of the query has no result
    // of its own and comes out as HidOpenFailed.
    flash_case("QuerySendFails", {.fail_write_packet = 0}, UpdateResult::HidOpenFailed, "query send failed",
               "Querying device...");
    flash_case("NoQueryResponse", {.drop_answer = 0}, UpdateResult::HidOpenFailed, "no query response",
               "Querying device...");
    flash_case("EraseSendFails", {.fail_write_packet = 1}, UpdateResult::EraseFailed, "erase send failed",
               "Erasing flash...");
    flash_case("EraseOutlastsTheRead", {.erase_time = Micros(6s)}, UpdateResult::EraseFailed,
               "erase-wait query failed", "Erasing flash...");
    // Compare the last report with that of the program-complete row: "Writing firmware..." follows
    // a program packet that was sent, so a failure of the first one still shows "Erase complete".
    flash_case("ProgramSendFails", {.fail_write_packet = 3}, UpdateResult::ProgramFailed,
               "program send failed", "Erase complete");
    flash_case("ProgramCompleteSendFails", {.fail_write_packet = 5}, UpdateResult::ProgramFailed,
               "program-complete send failed", "Writing firmware...");
    flash_case("UnpluggedWhileProgramming", {.unplug_at_packet = 6}, UpdateResult::ProgramFailed,
               "program send failed", "Writing firmware...");
    flash_case("GetDataSendFails", {.fail_write_packet = 8}, UpdateResult::VerifyFailed,
               "get-data send failed", "Write complete");
    // Answers have their own count, also from 0: the query's answer is 0 and the first get-data
    // answer is 2, although its request is packet 8.
    flash_case("NoGetDataResponse", {.drop_answer = 2}, UpdateResult::VerifyFailed, "no get-data response",
               "Write complete");
    // The wrong byte lies in the first chunk read back, so the run stops before its first
    // "Verifying..." report.
    flash_case("ReadBackDiffers", {.corrupt_address = 0x1003}, UpdateResult::VerifyFailed, "verify mismatch",
               "Write complete");

    // Stage numbers that belong to no step of the flash must still give a defined result,
    // HidOpenFailed, and keep the exception's own text in the log.
    for (const auto& [name, stage] :
         {std::pair{"StageFive", 5}, std::pair{"StageMinusOne", -1}, std::pair{"StageMax", INT32_MAX}}) {
        cases.push_back({.name = name,
                         .calls = flash_failure,
                         .result = UpdateResult::HidOpenFailed,
                         .log = "Flash failed: bogus stage",
                         .last_progress = "Querying device...",
                         .thrown_stage = stage});
    }
    return cases;
}

class WorkflowFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WorkflowFailure, LogsOneLineAndStopsAtTheFailingStep)
{
    const FailureCase& c = GetParam();
    // The second pass shows that null callbacks change neither the result nor the device calls.
    // The board is built anew in each pass, since a run changes its state and uses up its faults.
    for (const bool with_callbacks : {true, false}) {
        SCOPED_TRACE(with_callbacks ? "with callbacks" : "null callbacks");
        Board b;
        b.board.set_faults(c.faults);
        if (c.board_unplugged) {
            b.board.unplug();
        }
        // Used for all rows; while `before` is unset it throws nothing of its own.
        test::ThrowingDevices throwing(b.devices);
        if (c.thrown_stage) {
            // The stage is copied into the closure, so the hook does not depend on the optional it
            // came from.
            throwing.before = [stage = *c.thrown_stage](std::string_view call) {
                // Strikes at the first report written, which is the query; that is why these rows
                // end on "Querying device...".
                if (call == "write_report") {
                    throw BootloaderError(static_cast<BootloaderStage>(stage), 0, "bogus stage");
                }
            };
        }
        // The recorder is given the devices so that it can note how many calls came before each
        // report.
        Recorder recorder(&b.devices);

        const UpdateResult result = b.run(c.hex, with_callbacks ? &recorder : nullptr, &throwing);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(b.devices.call_names(), c.calls);
        // The checks below read the recorder, which this pass did not use.
        if (!with_callbacks) {
            continue;
        }
        EXPECT_THAT(recorder.logs(), ElementsAre(c.log));
        ASSERT_FALSE(recorder.reports.empty());
        // The log line must be the last thing reported: progress after it would cover up the
        // failure in the window.
        EXPECT_TRUE(recorder.reports.back().is_log) << "a report followed the failure";
        const auto progress = recorder.progress();
        if (c.last_progress) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back().text, *c.last_progress);
        } else {
            EXPECT_THAT(progress, IsEmpty());
        }
    }
}

// The rows' names become part of the test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, WorkflowFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Success paths.

TEST(Workflow, SuccessfulRunReportsEverythingInOrder)
{
    Board b;
    const FirmwareImage image = test::small_image();
    Recorder recorder(&b.devices);

    ASSERT_EQ(b.run(test::make_hex(image), &recorder), UpdateResult::Ok);

    struct Expected {
        float fraction;
        const char* text;
    };
    // 149 image bytes, the 16 EEPROM bytes counted but skipped without a report.
    const float total = 149.0f;
    // The image has 133 program bytes, yet the last count is 134, because an odd final chunk is
    // filled up to two bytes. The first two and last two fractions are the workflow's own; those
    // between come from the flash and pass through mapped(), so "Write complete" at 0.6 arrives as
    // 0.59 and "Reset sent" as 0.95.
    const std::vector<Expected> expected = {
        {0.02f, "Entering bootloader..."},
        {0.05f, "Waiting for bootloader device..."},
        {mapped(0.0f), "Querying device..."},
        {mapped(0.05f), "Device identified"},
        {mapped(0.05f), "Erasing flash..."},
        {mapped(0.15f), "Erase complete"},
        {mapped(program_fraction(56.0f, total)), "Writing firmware..."},
        {mapped(program_fraction(100.0f, total)), "Writing firmware..."},
        {mapped(program_fraction(134.0f, total)), "Writing firmware..."},
        {mapped(0.6f), "Write complete"},
        {mapped(verify_fraction(56.0f, total)), "Verifying..."},
        {mapped(verify_fraction(100.0f, total)), "Verifying..."},
        {mapped(verify_fraction(134.0f, total)), "Verifying..."},
        {mapped(0.95f), "Verify complete"},
        {mapped(0.95f), "Resetting device..."},
        {mapped(1.0f), "Reset sent"},
        {0.97f, "Waiting for the device to restart..."},
        {1.0f, "Firmware update complete."},
    };
    // Has to be an ASSERT, as the loop and the checks further down index the reports by position.
    ASSERT_EQ(recorder.reports.size(), expected.size()) << "a successful run logs nothing";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(recorder.reports[i].is_log);
        EXPECT_EQ(recorder.reports[i].text, expected[i].text);
        // Exact equality on purpose: the expected values repeat the same single-precision steps.
        EXPECT_EQ(recorder.reports[i].fraction, expected[i].fraction);
    }

    // The board restarts 1300 ms after Reset: polls at 0 to 1200 ms miss it.
    std::vector<std::string> calls = concat(up_to_open_bootloader(), {"close_hid"});
    // The eighth poll, at 1400 ms, is the first to find the board again.
    add_attempts(calls, 7, "find_board_ports -> 0");
    calls.push_back("find_board_ports -> 1");
    EXPECT_EQ(b.devices.call_names(), calls);

    // The port is closed before the bootloader wait, the transport released
    // before the restart wait.
    EXPECT_EQ(recorder.reports[1].calls_before, serial_stage().size());
    // Report 16 is "Waiting for the device to restart...". The 16 calls up to the open transport
    // plus its close make 17.
    EXPECT_EQ(recorder.reports[16].calls_before, up_to_open_bootloader().size() + 1);

    EXPECT_THAT(b.board.received_lines(), ElementsAre("BL"));
    EXPECT_EQ(b.board.mode(), sim::BoardMode::Application);
    // A single boot shows that one Reset was enough and that the board was not restarted again
    // afterwards.
    EXPECT_EQ(b.board.application_boots(), 1u);
    b.expect_memory_holds(image);
}

TEST(Workflow, BoardThatDoesNotComeBackStillSucceedsWithOneLogLine)
{
    Board b;
    // The board takes the Reset but does not return within the wait. The flash has been verified
    // by then, so the run counts as a success and merely logs a note.
    b.board.set_faults({.stays_away_after_reset = true});
    Recorder recorder(&b.devices);

    ASSERT_EQ(b.run(test::make_hex(test::small_image()), &recorder), UpdateResult::Ok);

    EXPECT_THAT(recorder.logs(), ElementsAre("Firmware updated. The device may still be restarting."));
    ASSERT_GE(recorder.reports.size(), 3u);
    const auto& last = recorder.reports.back();
    // Counted from the end, the reports are the wait, the log line and the final progress; the
    // size check above keeps both subtractions in range.
    const auto& log = recorder.reports[recorder.reports.size() - 2];
    const auto& wait = recorder.reports[recorder.reports.size() - 3];
    EXPECT_EQ(wait.text, "Waiting for the device to restart...");
    EXPECT_TRUE(log.is_log);
    EXPECT_FALSE(last.is_log);
    EXPECT_EQ(last.fraction, 1.0f);
    EXPECT_EQ(last.text, "Firmware update complete.");

    // 26 polls at 0, 200, ..., 5000 ms, one last pause, then the log line.
    const auto calls = b.devices.calls();
    // Polls are collected from the release of the transport on, because the serial stage also
    // calls find_board_ports and would be counted with them.
    const auto released = std::find_if(calls.begin(), calls.end(),
                                       [](const sim::DeviceCall& call) { return call.what == "close_hid"; });
    ASSERT_NE(released, calls.end());
    std::vector<sim::DeviceCall> polls;
    for (auto it = released; it != calls.end(); ++it) {
        // rfind with position 0 tests for a prefix, so the polls are picked up whatever number
        // they found.
        if (it->what.rfind("find_board_ports", 0) == 0) {
            polls.push_back(*it);
        }
    }
    ASSERT_EQ(polls.size(), 26u);
    for (std::size_t i = 0; i < polls.size(); ++i) {
        EXPECT_EQ(polls[i].what, "find_board_ports -> 0");
        // Times are taken relative to the first poll; poll 25, the last one, must fall at 5000 ms.
        EXPECT_EQ(polls[i].at - polls[0].at, Micros(200ms) * static_cast<int>(i)) << "poll " << i;
    }
    EXPECT_EQ(polls[0].at, wait.at) << "the first poll follows the report at once";
    // 26 polls with a pause of 200 ms after each make 5200 ms.
    EXPECT_EQ(log.at - polls[0].at, Micros(5200ms));
    EXPECT_EQ(b.devices.call_names().back(), "pause 200");
}

// A Reset the bootloader loses. The window's run sends it once and takes the
// board for a slow one; a session with reset_again sends one more, and tells
// a board that stays in its bootloader from one that restarted.
struct LostResetCase {
    const char* name;
    bool reset_again;
    // How many Resets the bootloader loses before one takes effect.
    unsigned lost_resets;
    // Counts the Resets that reached the bootloader, the lost ones included.
    std::uint64_t resets_sent;
    bool left_in_bootloader;
    std::vector<std::string> logs;
    const char* last_text;
    sim::BoardMode mode;  // once settled
    bool stays_away = false;
};

class WorkflowLostReset : public ::testing::TestWithParam<LostResetCase> {};

TEST_P(WorkflowLostReset, IsSentAgainOnlyWhenAsked)
{
    const LostResetCase& c = GetParam();
    Board b;
    // Filled in member by member because lost_resets sits in the nested bootloader faults, while
    // stays_away_after_reset belongs to the board.
    sim::BoardFaults faults;
    faults.bootloader.lost_resets = c.lost_resets;
    faults.stays_away_after_reset = c.stays_away;
    b.board.set_faults(faults);
    Recorder recorder(&b.devices);
    SessionOptions options;
    options.reset_again = c.reset_again;
    // Built by the test itself, because reset_again is an option of the session and
    // left_in_bootloader() has to be asked after the run.
    BoardSession session(b.devices, options);
    std::vector<Stage> stages;
    const RunReports reports{&Recorder::on_progress, &Recorder::on_log, &recorder,
                             [&](const StageReport& r) { stages.push_back(r.stage); }};
    const std::string hex = test::make_hex(test::small_image());

    // The result is Ok even for a board that is stuck in its bootloader, since the firmware was
    // written and verified. A caller that cares must ask the session.
    ASSERT_EQ(run_update(session, hex.data(), hex.size(), reports), UpdateResult::Ok);

    EXPECT_EQ(session.left_in_bootloader(), c.left_in_bootloader);
    EXPECT_EQ(b.board.bootloader().command_count(BootloaderCommand::Reset), c.resets_sent);
    EXPECT_EQ(recorder.logs(), c.logs);
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports.back().text, c.last_text);
    // Stage::Done must come last exactly when the board was not found stuck; a stuck board ends on
    // an earlier stage.
    EXPECT_EQ(stages.back() == Stage::Done, !c.left_in_bootloader);
    // Lets a restart still under way finish, so that the mode read next is the final one.
    b.board.settle();
    EXPECT_EQ(b.board.mode(), c.mode);
    b.expect_memory_holds(test::small_image());
}

// In WindowRunSendsOne the board does stay in its bootloader, yet left_in_bootloader is false:
// without reset_again the session does not tell this from a slow board. In BothLost it does, so
// neither the log line nor "Firmware update complete." appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkflowLostReset,
    ::testing::Values(
        LostResetCase{"WindowRunSendsOne",
                      false,
                      1,
                      1,
                      false,
                      {"Firmware updated. The device may still be restarting."},
                      "Firmware update complete.",
                      sim::BoardMode::Bootloader},
        LostResetCase{"SecondResetRestarts",
                      true,
                      1,
                      2,
                      false,
                      {},
                      "Firmware update complete.",
                      sim::BoardMode::Application},
        LostResetCase{"BothLost",
                      true,
                      2,
                      2,
                      true,
                      {},
                      "Waiting for the device to restart...",
                      sim::BoardMode::Bootloader},
        LostResetCase{
            "NoneLost", true, 0, 1, false, {}, "Firmware update complete.", sim::BoardMode::Application},
        // Gone from the bus, the board is slow rather than stuck: no second Reset.
        LostResetCase{"SlowBoardIsLeftAlone",
                      true,
                      0,
                      1,
                      false,
                      {"Firmware updated. The device may still be restarting."},
                      "Firmware update complete.",
                      sim::BoardMode::Off,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Workflow, BootloaderWaitMakes51AttemptsOnNominalTime)
{
    Board b;
    b.board.set_faults({.bootloader_never_appears = true});
    Recorder recorder(&b.devices);

    ASSERT_EQ(b.run(test::make_hex(test::small_image()), &recorder), UpdateResult::BootloaderNotFound);

    const auto calls = b.devices.calls();
    std::vector<Micros> attempts;
    std::vector<Micros> pauses;
    // Splits the record into two lists that run in step: entry i of each belongs to the same
    // attempt.
    for (const auto& call : calls) {
        if (call.what == "open_hid_transport -> null") {
            attempts.push_back(call.at);
        } else if (call.what == "pause 200") {
            pauses.push_back(call.at);
        }
    }
    ASSERT_EQ(attempts.size(), 51u);
    ASSERT_EQ(pauses.size(), 51u);
    const auto waiting = recorder.progress().back();
    ASSERT_EQ(waiting.text, "Waiting for bootloader device...");
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i] - waiting.at, Micros(200ms) * static_cast<int>(i)) << "attempt " << i;
        // A failed attempt takes no virtual time, so its pause begins at the same instant and the
        // spacing is that of the pauses alone.
        EXPECT_EQ(pauses[i], attempts[i]);
    }
    // 51 pauses of 200 ms make 10200 ms between the report and the log line.
    EXPECT_EQ(recorder.reports.back().at - waiting.at, Micros(10200ms)) << "one last pause after attempt 51";
}

TEST(Workflow, BoardAlreadyInBootloaderSkipsTheSerialStage)
{
    Board b({.start_in_bootloader = true});
    // Another board's port: present, yet never looked up before the flash, and
    // it ends the restart wait at the first poll.
    b.devices.add_port("COM7", "Orvandelix USB Serial (COM7)", "USB\\VID_04D8&PID_FD92");
    Recorder recorder(&b.devices);
    const FirmwareImage image = test::small_image();

    ASSERT_EQ(b.run(test::make_hex(image), &recorder), UpdateResult::Ok);

    const auto progress = recorder.progress();
    ASSERT_FALSE(progress.empty());
    // The report at 0.02, "Entering bootloader...", belongs to the skipped serial stage, so the
    // run starts at 0.05.
    EXPECT_EQ(progress.front().fraction, 0.05f);
    EXPECT_EQ(progress.front().text, "Waiting for bootloader device...");
    // The bootloader opens at the first attempt, without a pause. The one port found at the end is
    // COM7; the board itself has not restarted yet.
    EXPECT_THAT(b.devices.call_names(), ElementsAre("hid_device_present -> yes", "open_hid_transport -> ok",
                                                    "close_hid", "find_board_ports -> 1"));
    EXPECT_THAT(recorder.logs(), IsEmpty());
    EXPECT_THAT(b.board.received_lines(), IsEmpty());
    b.expect_memory_holds(image);
}

TEST(Workflow, OnlyTheFirstListedPortIsTried)
{
    Board b;
    // Same hardware ID as the board's port but listed ahead of it, and it will not open.
    b.devices.add_port("COM3", "Orvandelix USB Serial (COM3)", "USB\\VID_04D8&PID_FD92",
                       /*before_board=*/true);
    Recorder recorder(&b.devices);

    EXPECT_EQ(b.run(test::make_hex(test::small_image()), &recorder), UpdateResult::NoDevice);

    EXPECT_THAT(recorder.logs(), ElementsAre("Could not open the ORV serial port."));
    // Two ports are found and one is tried: the run gives up on COM3 and does not go on to COM5,
    // although the board is there.
    EXPECT_THAT(b.devices.call_names(), ElementsAre("hid_device_present -> no", "find_board_ports -> 2",
                                                    "open_serial_port COM3 -> null"));
    EXPECT_EQ(b.board.mode(), sim::BoardMode::Application);
    EXPECT_THAT(b.board.received_lines(), IsEmpty());
}

TEST(Workflow, PortMatchedByNameComesBeforeOthers)
{
    Board b;
    b.devices.add_port("COM1", "Communications Port (COM1)", "ACPI\\PNP0501", /*before_board=*/true);
    // This one matches by its hardware ID alone. It is listed ahead of the board's port and must
    // still come after it in the result.
    b.devices.add_port("COM2", "USB Serial Device (COM2)", "USB\\VID_04D8&PID_FD92&REV_0100",
                       /*before_board=*/true);

    EXPECT_EQ(b.run(test::make_hex(test::small_image()), nullptr), UpdateResult::Ok);

    const auto calls = b.devices.call_names();
    ASSERT_GE(calls.size(), 3u);
    // Three ports exist but two are found: COM1 matches neither by name nor by ID.
    EXPECT_EQ(calls[1], "find_board_ports -> 2");
    EXPECT_EQ(calls[2], "open_serial_port COM5 -> ok");
}

// A refusal after the query leaves the board's application in place and sends
// the board back to it.
TEST(Workflow, MemoryCheckRefusalKeepsTheApplicationAndGivesResult8)
{
    Board b;
    const FirmwareImage image = test::small_image();
    const std::string hex = test::make_hex(image);
    // A complete first run puts the application in place. It also adds one Erase and one Reset to
    // the counts checked below.
    ASSERT_EQ(b.run(hex, nullptr), UpdateResult::Ok);
    // The board has to be back in its application before the second run looks for it.
    b.board.settle();

    std::vector<MemoryRegion> seen;
    Recorder recorder(&b.devices);
    BoardSession session(b.devices);
    // The last argument is the memory check. It gets the regions the query returned, and an
    // exception of type FlashRefused ends the run before the erase, with the exception's text as
    // the log line.
    const UpdateResult result = run_update(session, hex.data(), hex.size(),
                                           {&Recorder::on_progress, &Recorder::on_log, &recorder, {}},
                                           [&seen](const std::vector<MemoryRegion>& regions) {
                                               // Kept before the throw, so that the test can look
                                               // at what the check was given.
                                               seen = regions;
                                               throw FlashRefused("Nothing to write.");
                                           });

    EXPECT_EQ(result, UpdateResult::ParseFailed);
    EXPECT_THAT(recorder.logs(), ElementsAre("Nothing to write."));
    ASSERT_EQ(seen.size(), sim::default_memory_map().size());
    EXPECT_EQ(seen[0].type, 1);
    EXPECT_EQ(seen[0].address, 0x1000u);
    // Still the one Erase of the first run, so the refused run erased nothing. The second Reset
    // below is the refused run sending the board back to its application.
    EXPECT_EQ(b.board.bootloader().command_count(BootloaderCommand::Erase), 1u);
    EXPECT_EQ(b.board.bootloader().command_count(BootloaderCommand::Reset), 2u);
    b.board.settle();
    EXPECT_EQ(b.board.mode(), sim::BoardMode::Application);
    b.expect_memory_holds(image);
}

TEST(Workflow, NullCallbacksGiveTheSameSuccess)
{
    Board b;
    const FirmwareImage image = test::small_image();

    EXPECT_EQ(b.run(test::make_hex(image), nullptr), UpdateResult::Ok);
    b.expect_memory_holds(image);
}

TEST(Workflow, FlashFractionsArePassedOnUnclamped)
{
    Board b;
    // One byte: a two-byte chunk counted against a total of one.
    const FirmwareImage image{{{0x1000, {0xAB}}}};
    Recorder recorder(&b.devices);

    ASSERT_EQ(b.run(test::make_hex(image), &recorder), UpdateResult::Ok);

    // Two bytes counted against a total of one give 0.15 + 0.9 = 1.05 for programming and 0.6 +
    // 0.7 = 1.3 for verifying.
    const float program = program_fraction(2.0f, 1.0f);
    const float verify = verify_fraction(2.0f, 1.0f);
    std::vector<float> writing;
    std::vector<float> verifying;
    for (const auto& report : recorder.progress()) {
        if (report.text == "Writing firmware...") {
            writing.push_back(report.fraction);
        } else if (report.text == "Verifying...") {
            verifying.push_back(report.fraction);
        }
    }
    EXPECT_THAT(writing, ElementsAre(mapped(program)));
    EXPECT_THAT(verifying, ElementsAre(mapped(verify)));
    // Checked before mapping, because 1.05 maps to 0.995, just below 1. The verify fraction stays
    // above it even when mapped: 1.3 becomes 1.22.
    EXPECT_GT(program, 1.0f);
    EXPECT_GT(mapped(verify), 1.0f);
    // The second byte of the chunk is filled with 0xFF.
    EXPECT_EQ(b.board.bootloader().read_memory(0x1000, 2), (std::vector<std::uint8_t>{0xAB, 0xFF}));
}

// ---------------------------------------------------------------------------
// The guarded wrapper.

struct NotAStdException {};

struct ThrowCase {
    const char* name;
    const char* call;  // where ThrowingDevices throws
    // A function rather than a stored exception, so that each row can throw a type of its own,
    // including ones not derived from std::exception.
    std::function<void()> raise;
    std::string log;
    // True where the exception strikes while the HID transport is open, so that unwinding has
    // something to close.
    bool releases_transport;
};

std::vector<ThrowCase> throw_cases()
{
    // A standard exception adds its what() to the log line; an int or a foreign type has no text
    // to add. The text of bad_alloc is asked for at run time because it differs between standard
    // libraries.
    return {
        {"RuntimeErrorFromDiscovery", "find_board_ports",
         [] { throw std::runtime_error("enumeration broke"); }, "Unexpected error: enumeration broke", false},
        {"BadAllocFromOpen", "open_hid_transport", [] { throw std::bad_alloc(); },
         std::string("Unexpected error: ") + std::bad_alloc().what(), false},
        {"IntFromPause", "pause", [] { throw 42; }, "Unexpected error.", false},
        {"LogicErrorMidFlash", "write_report", [] { throw std::logic_error("transport gone"); },
         "Unexpected error: transport gone", true},
        {"ForeignTypeMidFlash", "write_report", [] { throw NotAStdException{}; }, "Unexpected error.", true},
    };
}

TEST(WorkflowGuarded, TurnsEveryEscapingExceptionIntoResult4)
{
    const std::string hex = test::make_hex(test::small_image());
    for (const auto& c : throw_cases()) {
        SCOPED_TRACE(c.name);
        // Without a log callback the exception must be turned into the result just the same.
        for (const bool with_log : {true, false}) {
            Board b;
            test::ThrowingDevices throwing(b.devices);
            throwing.before = [&c](std::string_view call) {
                if (call == c.call) {
                    c.raise();
                }
            };
            Recorder recorder(&b.devices);

            const UpdateResult result =
                run_update_guarded(throwing, hex.data(), hex.size(), &Recorder::on_progress,
                                   with_log ? &Recorder::on_log : nullptr, &recorder);

            EXPECT_EQ(result, UpdateResult::HidOpenFailed);
            if (with_log) {
                EXPECT_THAT(recorder.logs(), ElementsAre(c.log));
            } else {
                EXPECT_THAT(recorder.logs(), IsEmpty());
            }
            if (c.releases_transport) {
                // The close has to be the very last call: the transport is released during
                // unwinding and nothing is tried on the devices afterwards.
                EXPECT_EQ(b.devices.call_names().back(), "close_hid");
            }
        }
    }
}

TEST(WorkflowGuarded, UnguardedRunLetsTheExceptionThrough)
{
    Board b;
    test::ThrowingDevices throwing(b.devices);
    throwing.before = [](std::string_view call) {
        if (call == "find_board_ports") {
            throw std::runtime_error("enumeration broke");
        }
    };
    const std::string hex = test::make_hex(test::small_image());
    // Turning a foreign exception into a result is the wrapper's work alone; a caller of
    // run_update has to catch it.
    EXPECT_THROW(run_update(throwing, hex.data(), hex.size(), nullptr, nullptr, nullptr), std::runtime_error);
}

TEST(WorkflowGuarded, SurvivesALogCallbackThatThrows)
{
    Board b;
    b.board.unplug();
    const std::string hex = test::make_hex(test::small_image());
    // The unplugged board makes the run log a line, and that call throws. The wrapper's own
    // attempt to log the error meets the same callback, so it has to swallow a second exception.
    // The result is HidOpenFailed and not NoDevice, because the first throw cut the run short.
    const LogFn throwing_log = [](const char*, void*) { throw std::runtime_error("log full"); };

    EXPECT_EQ(run_update_guarded(b.devices, hex.data(), hex.size(), nullptr, throwing_log, nullptr),
              UpdateResult::HidOpenFailed);
}

TEST(ResultText, FixedTextForEachResultAndUnknownOtherwise)
{
    // The values are plain integers so that the table can hold numbers outside the named results,
    // such as 9, -1 and both ends of the 32-bit range.
    const std::vector<std::pair<std::int32_t, const char*>> cases = {
        {0, "OK"},
        {1, "No ORV device found"},
        {2, "Failed to enter bootloader"},
        {3, "Bootloader device did not appear"},
        {4, "Failed to open HID bootloader device"},
        {5, "Flash erase failed"},
        {6, "Flash programming failed"},
        {7, "Flash verification failed"},
        {8, "Firmware file could not be parsed"},
        {9, "Unknown error"},
        {-1, "Unknown error"},
        {1000, "Unknown error"},
        {INT32_MAX, "Unknown error"},
        {INT32_MIN, "Unknown error"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_STREQ(result_text(static_cast<UpdateResult>(value)), text);
    }
}

}  // namespace
}  // namespace orv
