// The stages that a whole update, a failed one, a read-back and a comparison
// tell, against the simulated board: each run's stage stream as a table, and
// its order against the progress reports.
#include "bootloader/flash.hpp"
#include "bootloader/read_back.hpp"
#include "bootloader/stage.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/board_session.hpp"
#include "update/update_workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Consecutive reports of one stage, as one row: the first and the last count.
struct Run {
    Stage stage;
    std::uint64_t first_done = 0;
    std::uint64_t last_done = 0;
    std::uint64_t total = 0;
    std::size_t reports = 1;

    friend bool operator==(const Run&, const Run&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Run& run)
    {
        out << stage_name(run.stage);
        if (run.total != 0 || run.last_done != 0) {
            out << " " << run.first_done << ".." << run.last_done << "/" << run.total;
        }
        return out << " x" << run.reports;
    }
};

Run once(Stage stage) { return {stage}; }

Run bytes(Stage stage, std::uint64_t first, std::uint64_t last, std::uint64_t total, std::size_t reports)
{
    return {stage, first, last, total, reports};
}

// The stage and progress callbacks, interleaved as they came.
struct Event {
    bool is_stage = false;
    StageReport stage;
    float fraction = 0.0f;
    std::string text;
};

struct Streams {
    std::vector<Event> events;

    static void on_progress(float fraction, const char* text, void* user)
    {
        static_cast<Streams*>(user)->events.push_back({false, {}, fraction, text});
    }
    static void on_log(const char*, void*) {}

    RunReports reports(bool with_progress)
    {
        return {with_progress ? &Streams::on_progress : nullptr, &Streams::on_log, this,
                [this](const StageReport& report) {
                    events.push_back({true, report, 0.0f, {}});
                }};
    }

    std::vector<Run> runs() const
    {
        std::vector<Run> out;
        for (const Event& e : events) {
            if (!e.is_stage) continue;
            if (!out.empty() && out.back().stage == e.stage.stage) {
                out.back().last_done = e.stage.done;
                ++out.back().reports;
            } else {
                out.push_back({e.stage.stage, e.stage.done, e.stage.done, e.stage.total, 1});
            }
        }
        return out;
    }
};

// The stage each progress text belongs to.
std::optional<Stage> stage_of(const std::string& text)
{
    static const std::map<std::string, Stage> stages = {
        {"Entering bootloader...", Stage::EnteringBootloader},
        {"Waiting for bootloader device...", Stage::WaitingForBootloader},
        {"Querying device...", Stage::Querying},
        {"Device identified", Stage::Querying},
        {"Erasing flash...", Stage::Erasing},
        {"Erase complete", Stage::Erasing},
        {"Writing firmware...", Stage::Writing},
        {"Write complete", Stage::Writing},
        {"Verifying...", Stage::Verifying},
        {"Verify complete", Stage::Verifying},
        {"Comparing...", Stage::Verifying},
        {"Comparison complete", Stage::Verifying},
        {"Reading memory...", Stage::Reading},
        {"Read complete", Stage::Reading},
        {"Resetting device...", Stage::Resetting},
        {"Reset sent", Stage::Resetting},
        {"Waiting for the device to restart...", Stage::WaitingForRestart},
        {"Firmware update complete.", Stage::Done},
        {"Read-back complete.", Stage::Done},
        {"Comparison complete.", Stage::Done},
    };
    const auto found = stages.find(text);
    if (found == stages.end()) return std::nullopt;
    return found->second;
}

bool moves_bytes(Stage stage)
{
    return stage == Stage::Writing || stage == Stage::Verifying || stage == Stage::Reading;
}

// Where a pass's reports start in the flash procedure's own fraction, which
// the workflow puts at 0.05 + 0.9 f of the run.
std::optional<double> pass_start(const std::string& text)
{
    if (text == "Writing firmware...") return 0.15;
    if (text == "Verifying...") return 0.6;
    if (text == "Comparing..." || text == "Reading memory...") return 0.05;
    return std::nullopt;
}

// Each progress report comes after the stage of its step has been told, and
// a pass's report right after the stage report of the same bytes, with a
// fraction from the pass's start on that never falls (it also counts bytes
// outside program memory, which the stage's bytes leave out, and the flash
// procedure's counts an odd segment's fill byte, so it may end a hair past
// the pass's range). Within a
// stage, done never falls and never passes a total that stays put; a stage
// without bytes counts none.
void expect_well_formed(const std::vector<Event>& events)
{
    const StageReport* told = nullptr;
    std::optional<double> pass_fraction;
    std::string pass_text;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "event " << i);
        const Event& e = events[i];
        if (e.is_stage) {
            const StageReport& report = e.stage;
            EXPECT_LE(report.done, report.total) << stage_name(report.stage);
            if (!moves_bytes(report.stage)) {
                EXPECT_EQ(report.total, 0u) << stage_name(report.stage);
            }
            if (told != nullptr && told->stage == report.stage) {
                EXPECT_GE(report.done, told->done) << stage_name(report.stage);
                EXPECT_EQ(report.total, told->total) << stage_name(report.stage);
            }
            told = &report;
            continue;
        }
        const std::optional<Stage> expected = stage_of(e.text);
        ASSERT_TRUE(expected) << "a text of no known stage: " << e.text;
        ASSERT_NE(told, nullptr) << "\"" << e.text << "\" before any stage";
        EXPECT_EQ(stage_name(told->stage), std::string(stage_name(*expected))) << e.text;
        if (const std::optional<double> start = pass_start(e.text)) {
            ASSERT_GT(i, 0u);
            ASSERT_TRUE(events[i - 1].is_stage) << "\"" << e.text << "\" without its bytes told just before";
            ASSERT_GT(told->total, 0u);
            EXPECT_GE(e.fraction, 0.05 + 0.9 * *start - 1e-5) << e.text;
            if (pass_fraction && pass_text == e.text) {
                EXPECT_GE(e.fraction, *pass_fraction) << e.text;
            }
            pass_fraction = e.fraction;
            pass_text = e.text;
        }
    }
}

enum class Operation { Update, Read, Verify };

struct StreamCase {
    const char* name;
    Operation operation = Operation::Update;
    FirmwareImage image = test::small_image();
    std::string hex{};  // the update's text; empty: the image's
    sim::BoardFaults faults{};
    bool start_in_bootloader = false;
    bool unplugged = false;
    bool refuse = false;  // the update's memory check refuses
    std::vector<Run> stages;
    UpdateResult result;

    friend void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }
};

sim::BoardFaults bootloader_faults(sim::Faults faults)
{
    sim::BoardFaults board;
    board.bootloader = faults;
    return board;
}

// Program memory in two regions with EEPROM between them: 120 bytes (reads
// of 56, 56, 8) and 60 (56, 4), 180 in all.
std::vector<MemoryRegion> two_program_regions()
{
    return {{1, 0x1000, 120}, {2, 0xF00000, 16}, {1, 0x4000, 60}};
}

// The stage runs of several parts, one after the other.
std::vector<Run> seq(std::initializer_list<std::vector<Run>> parts)
{
    std::vector<Run> out;
    for (const std::vector<Run>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The small image has 149 bytes: 100 at 0x1000 (chunks of 56 and 44), 33 at
// 0x2000 (one chunk of 34 with the fill byte), and 16 of EEPROM, outside
// program memory and never written: its passes move 133 bytes.
// Packets: 0 Query, 1 Erase, 2 Query, 3 Program 56, 4 Program 44,
// 5 ProgramComplete, 6 Program 34, 7 ProgramComplete, 8-10 GetData, 11 Reset.
// Answers: 0 and 1 to the queries, 2-4 to the GetData requests.
std::vector<StreamCase> cases()
{
    const std::vector<Run> to_bootloader = {once(Stage::EnteringBootloader),
                                            once(Stage::WaitingForBootloader)};
    const std::vector<Run> to_erase = seq({to_bootloader, {once(Stage::Querying), once(Stage::Erasing)}});
    const Run written = bytes(Stage::Writing, 0, 133, 133, 4);
    const Run verified = bytes(Stage::Verifying, 0, 133, 133, 4);
    const std::vector<Run> after_data = {once(Stage::Resetting), once(Stage::WaitingForRestart),
                                         once(Stage::Done)};

    std::vector<StreamCase> out;
    // Whole updates.
    out.push_back({.name = "Update",
                   .stages = seq({to_erase, {written, verified}, after_data}),
                   .result = UpdateResult::Ok});
    out.push_back(
        {.name = "UpdateOfOneSegmentReachesItsTotal",
         .image = {{{0x1000, test::pattern(100, 7)}}},
         .stages = seq({to_erase,
                        {bytes(Stage::Writing, 0, 100, 100, 3), bytes(Stage::Verifying, 0, 100, 100, 3)},
                        after_data}),
         .result = UpdateResult::Ok});
    // The fill byte is no image byte: the count stops at the total.
    out.push_back(
        {.name = "UpdateOfAnOddSegment",
         .image = {{{0x1000, test::pattern(33, 7)}}},
         .stages = seq({to_erase,
                        {bytes(Stage::Writing, 0, 33, 33, 2), bytes(Stage::Verifying, 0, 33, 33, 2)},
                        after_data}),
         .result = UpdateResult::Ok});
    out.push_back({.name = "UpdateFromTheBootloader",
                   .start_in_bootloader = true,
                   .stages = seq({{once(Stage::WaitingForBootloader), once(Stage::Querying),
                                   once(Stage::Erasing), written, verified},
                                  after_data}),
                   .result = UpdateResult::Ok});
    out.push_back({.name = "UpdateOfABoardThatStaysAway",
                   .faults = {.stays_away_after_reset = true},
                   .stages = seq({to_erase, {written, verified}, after_data}),
                   .result = UpdateResult::Ok});

    // Failed updates: the last stage told is the one that failed.
    out.push_back({.name = "UnreadableFirmware",
                   .hex = ":00000001F",
                   .stages = {},
                   .result = UpdateResult::ParseFailed});
    out.push_back({.name = "NoBoard", .unplugged = true, .stages = {}, .result = UpdateResult::NoDevice});
    out.push_back({.name = "CommandLost",
                   .faults = {.command_write_fails = true},
                   .stages = {once(Stage::EnteringBootloader)},
                   .result = UpdateResult::BootloaderEntryFailed});
    out.push_back({.name = "BootloaderNeverAppears",
                   .faults = {.bootloader_never_appears = true},
                   .stages = to_bootloader,
                   .result = UpdateResult::BootloaderNotFound});
    out.push_back({.name = "NoQueryAnswer",
                   .faults = bootloader_faults({.drop_answer = 0}),
                   .stages = seq({to_bootloader, {once(Stage::Querying)}}),
                   .result = UpdateResult::HidOpenFailed});
    out.push_back({.name = "MemoryCheckRefuses",
                   .refuse = true,
                   .stages = seq({to_bootloader, {once(Stage::Querying)}}),
                   .result = UpdateResult::ParseFailed});
    out.push_back({.name = "EraseFails",
                   .faults = bootloader_faults({.fail_write_packet = 1}),
                   .stages = to_erase,
                   .result = UpdateResult::EraseFailed});
    out.push_back({.name = "EraseOutlastsTheRead",
                   .faults = bootloader_faults({.erase_time = sim::Micros(6s)}),
                   .stages = to_erase,
                   .result = UpdateResult::EraseFailed});
    out.push_back({.name = "FirstProgramFails",
                   .faults = bootloader_faults({.fail_write_packet = 3}),
                   .stages = seq({to_erase, {bytes(Stage::Writing, 0, 0, 133, 1)}}),
                   .result = UpdateResult::ProgramFailed});
    out.push_back({.name = "ProgramCompleteFails",
                   .faults = bootloader_faults({.fail_write_packet = 5}),
                   .stages = seq({to_erase, {bytes(Stage::Writing, 0, 56, 133, 2)}}),
                   .result = UpdateResult::ProgramFailed});
    out.push_back({.name = "UnpluggedMidWrite",
                   .faults = bootloader_faults({.unplug_at_packet = 6}),
                   .stages = seq({to_erase, {bytes(Stage::Writing, 0, 100, 133, 3)}}),
                   .result = UpdateResult::ProgramFailed});
    out.push_back({.name = "ReadBackLost",
                   .faults = bootloader_faults({.drop_answer = 3}),
                   .stages = seq({to_erase, {written, bytes(Stage::Verifying, 0, 56, 133, 2)}}),
                   .result = UpdateResult::VerifyFailed});
    out.push_back({.name = "ReadBackDiffers",
                   .faults = bootloader_faults({.corrupt_address = 0x2010}),
                   .stages = seq({to_erase, {written, bytes(Stage::Verifying, 0, 100, 133, 3)}}),
                   .result = UpdateResult::VerifyFailed});

    // Reading back two_program_regions(): the bytes count on over both regions.
    out.push_back(
        {.name = "Read",
         .operation = Operation::Read,
         .stages =
             seq({to_bootloader, {once(Stage::Querying), bytes(Stage::Reading, 0, 180, 180, 6)}, after_data}),
         .result = UpdateResult::Ok});
    // Answer 0 is the query's; 4 answers the second region's first read.
    out.push_back(
        {.name = "ReadLosesAnAnswerInTheSecondRegion",
         .operation = Operation::Read,
         .faults = bootloader_faults({.drop_answer = 4}),
         .stages = seq({to_bootloader, {once(Stage::Querying), bytes(Stage::Reading, 0, 120, 180, 4)}}),
         .result = UpdateResult::VerifyFailed});

    // Comparing the board with the small image, written by an update before.
    out.push_back({.name = "VerifyMatches",
                   .operation = Operation::Verify,
                   .stages = seq({to_bootloader, {once(Stage::Querying), verified}, after_data}),
                   .result = UpdateResult::Ok});
    out.push_back(
        {.name = "VerifyDiffers",
         .operation = Operation::Verify,
         .faults = bootloader_faults({.corrupt_address = 0x1040}),
         .stages = seq({to_bootloader, {once(Stage::Querying), bytes(Stage::Verifying, 0, 56, 133, 2)}}),
         .result = UpdateResult::VerifyFailed});
    return out;
}

class StageStream : public ::testing::TestWithParam<StreamCase> {};

UpdateResult run_case(const StreamCase& c, Streams& streams, bool with_progress)
{
    sim::VirtualClock clock;
    sim::BoardConfig config;
    config.start_in_bootloader = c.start_in_bootloader;
    if (c.operation == Operation::Read) config.bootloader.regions = two_program_regions();
    sim::SimBoard board(clock, config);
    sim::SimDevices devices(board);
    const std::string hex = c.hex.empty() ? test::make_hex(c.image) : c.hex;

    if (c.operation == Operation::Verify) {
        BoardSession flashing(devices);
        EXPECT_EQ(run_update(flashing, hex.data(), hex.size(), RunReports{}), UpdateResult::Ok);
        board.settle();
    }
    board.set_faults(c.faults);
    if (c.unplugged) board.unplug();

    BoardSession session(devices);
    const RunReports reports = streams.reports(with_progress);
    switch (c.operation) {
    case Operation::Update: {
        MemoryCheck check;
        if (c.refuse)
            check = [](const std::vector<MemoryRegion>&) { throw FlashRefused("Nothing to write."); };
        return run_update(session, hex.data(), hex.size(), reports, check);
    }
    case Operation::Read:
        return run_bootloader_session(
            session, reports, {"Read failed: ", "Board read.", "Read-back complete."},
            [](HidTransport& transport, const ProgressCallback& progress, const StageFn& stage) {
                (void)read_program_memory(transport, progress, stage);
            });
    case Operation::Verify:
        return run_bootloader_session(
            session, reports, {"Verify failed: ", "Board compared.", "Comparison complete."},
            [&c](HidTransport& transport, const ProgressCallback& progress, const StageFn& stage) {
                verify_image(c.image, transport, progress, stage);
            });
    }
    return UpdateResult::HidOpenFailed;
}

TEST_P(StageStream, TellsEachStageInOrder)
{
    const StreamCase& c = GetParam();
    Streams streams;
    EXPECT_EQ(run_case(c, streams, true), c.result);
    EXPECT_EQ(streams.runs(), c.stages);
    expect_well_formed(streams.events);

    // The stages do not hang on the progress callback.
    Streams stages_only;
    EXPECT_EQ(run_case(c, stages_only, false), c.result);
    EXPECT_EQ(stages_only.runs(), c.stages);
}

INSTANTIATE_TEST_SUITE_P(Table, StageStream, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
