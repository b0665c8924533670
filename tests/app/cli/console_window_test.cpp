// orv-update in a console window of its own (orv-update.exe opened from
// Explorer): when it asks before touching a board, what it shows, and that it
// waits for Enter before the window closes. The console is described to the
// run, so all of it runs here on the simulated board.
#include "app/cli/cli.hpp"
#include "app/cli/console_window.hpp"
#include "app/cli/exit_status.hpp"

#include "firmware/bundled/bundled_firmware_version.hpp"
#include "tests/support/read_all.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace orv::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One console with its switches and the answer expected for it. A single flag stands for both
// parts of the hold, so a case where the run asks first but does not wait at the end cannot be
// written here.
struct HoldCase {
    const char* name;
    // In the order the cases fill it: how many processes share the console (1 is this run alone, 2
    // adds a shell, 0 is no console), then whether input and output are still the console's and
    // not redirected.
    ConsoleFacts facts;
    bool json;
    bool yes;
    bool holds;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class Hold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(Hold, OnlyAConsoleOfItsOwnThatAPersonReadsAndAnswers)
{
    const HoldCase& c = GetParam();
    const ConsoleHold hold = console_hold(c.facts, c.json, c.yes);
    EXPECT_EQ(hold.ask_first, c.holds);
    EXPECT_EQ(hold.wait_at_end, c.holds);
}

// Apart from NoConsole, each later case differs from OpenedFromExplorer in one value, so a failing
// case points at the one condition that was lost. Keep that when adding a case.
INSTANTIATE_TEST_SUITE_P(
    Consoles, Hold,
    ::testing::Values(HoldCase{"OpenedFromExplorer", {1, true, true}, false, false, true},
                      HoldCase{"SharedWithAShell", {2, true, true}, false, false, false},
                      HoldCase{"NoConsole", {0, false, false}, false, false, false},
                      HoldCase{"InputRedirected", {1, false, true}, false, false, false},
                      HoldCase{"OutputRedirected", {1, true, false}, false, false, false},
                      HoldCase{"Json", {1, true, true}, true, false, false},
                      HoldCase{"Yes", {1, true, true}, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    bool board_touched = false;
    std::string input_left;  // what the run did not read of the console's input
};

// One run in a console of its own on simulated boards, with `input` typed
// into the console (an empty one: input ends at once, as at Ctrl-Z).
Outcome run_in_own_console(std::vector<std::string> args, const std::string& input, std::size_t boards = 1,
                           bool plugged_in = true, ConsoleFacts facts = {1, true, true})
{
    // The program's name goes first, as in argv, so callers list only the switches.
    args.insert(args.begin(), "orv-update");
    std::FILE* in = test::temp_file();
    std::FILE* out = test::temp_file();
    std::FILE* err = test::temp_file();
    std::fputs(input.c_str(), in);
    // Back to the start, so the run reads what was just written. C also demands a repositioning
    // between writing and reading one stream.
    std::rewind(in);

    Outcome outcome;
    Simulation simulation(boards, true);
    // Captures plugged_in by reference, which holds because the simulation ends with this
    // function. Only the first board is unplugged: with two boards and plugged_in false, the
    // second stays attached.
    simulation.prepare = [&](sim::SimFleet& fleet) {
        if (!plugged_in) fleet.board(0).unplug();
    };
    // The context holds plain pointers to the three files and to the simulation, so these must
    // stay alive and open until run_cli has returned.
    CliContext context;
    context.in = in;
    context.out = out;
    context.err = err;
    context.console = facts;
    context.simulation = &simulation;
    // The simulated board's closing line tells the wall time of the run.
    context.now = [] { return std::chrono::steady_clock::duration{}; };
    outcome.status = run_cli(args, context);
    // A run can end without ever making its boards. The fleet is looked at only once it is known
    // to exist, and board_touched otherwise keeps its false.
    if (simulation.made()) {
        for (std::size_t i = 0; i < simulation.fleet().size(); ++i) {
            sim::SimBoard& board = simulation.fleet().board(i);
            // Either trace is enough: a line that reached the board, or a Query its bootloader
            // counted. The result accumulates over the boards, so one touched board among several
            // sets it.
            outcome.board_touched = outcome.board_touched || !board.received_lines().empty()
                                    || board.bootloader().command_count(BootloaderCommand::Query) > 0;
        }
    }
    outcome.out = test::read_all(out);
    outcome.err = test::read_all(err);
    std::string left;
    // Reading goes on through the same stream, from the place where the run stopped, so characters
    // it had buffered but not consumed still count as left. The int keeps EOF apart from a byte of
    // 0xFF.
    for (int c; (c = std::fgetc(in)) != EOF;)
        left += static_cast<char>(c);
    outcome.input_left = left;
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

// Built from the constant, so a new bundled version needs no change in the expected texts.
const std::string kBundled = std::string("the bundled firmware (version ") + kBundledFirmwareVersion + ")";

TEST(OwnConsole, ShowsThePlanAndStartsOnlyAfterEnter)
{
    // The first newline answers the start question, the second the closing one. The rest must
    // survive, which shows that neither question reads past its own line.
    const Outcome r = run_in_own_console({"--simulate", "--fast"}, "\n\nmore");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("orv-update will write " + kBundled
                                  + " into this board:\n  application  COM5  at sim-1\n" + kStartQuestion
                                  + "Selected the bundled firmware"));
    EXPECT_THAT(r.out, EndsWith(std::string("Success: firmware updated.\n") + kCloseQuestion));
    EXPECT_TRUE(r.board_touched);
    EXPECT_EQ(r.input_left, "more");  // one line for each question, nothing more
}

TEST(OwnConsole, InputEndingAtTheQuestionCancelsBeforeAnyBoard)
{
    // With no input at all, the start question meets the end of input and counts as a refusal, not
    // as Enter. The closing question is still printed, and the run returns because its read ends
    // at once too.
    const Outcome r = run_in_own_console({"--simulate", "--fast"}, "");
    EXPECT_EQ(r.status, static_cast<int>(ExitStatus::Interrupted));
    EXPECT_FALSE(r.board_touched);
    EXPECT_EQ(r.err, "orv-update: cancelled; no board was touched\n");
    EXPECT_THAT(r.out, HasSubstr(kStartQuestion));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting firmware update")));
    EXPECT_THAT(r.out, EndsWith(kCloseQuestion));
}

// Each kind of run: what it says before it starts (nothing: no question) and
// that the window waits at the end either way, unless nobody reads it there.
struct PlanCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t boards;
    // False unplugs the first board before the run, for the case with nothing attached.
    bool plugged_in;
    std::optional<std::string> plan;  // none: no question
    bool waits_at_end;
    int status;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class OwnConsolePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(OwnConsolePlan, AsksWithThePlanOrNotAtAll)
{
    const PlanCase& c = GetParam();
    // Two Enters cover the most a run can ask here, one at the start and one at the end. A run
    // without a start question leaves one of them unread.
    const Outcome r = run_in_own_console(c.args, "\n\n", c.boards, c.plugged_in);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.plan) {
        // Plan and question are matched as one piece from the first character, so any output
        // before or between them fails.
        EXPECT_THAT(r.out, StartsWith(*c.plan + kStartQuestion));
    } else {
        EXPECT_THAT(r.out, Not(HasSubstr(kStartQuestion)));
    }
    if (c.waits_at_end) {
        EXPECT_THAT(r.out, EndsWith(kCloseQuestion));
    } else {
        EXPECT_THAT(r.out, Not(HasSubstr(kCloseQuestion)));
        // No question may also mean no reading: both Enters must still be there, so a silent wait
        // would show up here even though the output looks right.
        EXPECT_EQ(r.input_left, "\n\n");
    }
}

// The cases without a plan fall into two groups. A refused file, a missing board, a listing, help
// or bad usage still wait at the end, so the message can be read. With --yes, -y or --json nothing
// waits, and YesWithBadUsage shows that this holds even when the other arguments are refused.
INSTANTIATE_TEST_SUITE_P(
    Runs, OwnConsolePlan,
    ::testing::Values(
        PlanCase{"All",
                 {"--simulate", "--fast", "--boards", "2", "--all"},
                 2,
                 true,
                 "orv-update will write " + kBundled
                     + " into 2 boards:\n  application  COM5  at sim-1\n  application  COM6  at sim-2\n",
                 true,
                 0},
        PlanCase{"Watch",
                 {"--simulate", "--fast", "--watch", "--count", "1"},
                 1,
                 true,
                 "orv-update will write " + kBundled + " into each board as it is plugged in (one board).\n",
                 true,
                 0},
        PlanCase{"UnusableFileIsRefusedFirst",
                 {"--simulate", "--fast", "--verify", "missing.hex"},
                 1,
                 true,
                 std::nullopt,  // the file is refused before any board is looked for
                 true,
                 static_cast<int>(ExitStatus::FileUnreadable)},
        PlanCase{"NoBoardAttached", {"--simulate", "--fast"}, 1, false, std::nullopt, true, 1},
        PlanCase{"List", {"--simulate", "--list"}, 1, true, std::nullopt, true, 0},
        PlanCase{"Help", {"--help"}, 1, true, std::nullopt, true, 0},
        PlanCase{"BadUsage", {"--bogus"}, 1, true, std::nullopt, true, static_cast<int>(ExitStatus::Usage)},
        PlanCase{"Yes", {"--simulate", "--fast", "--yes"}, 1, true, std::nullopt, false, 0},
        PlanCase{"YesWithBadUsage",
                 {"-y", "--bogus"},
                 1,
                 true,
                 std::nullopt,
                 false,
                 static_cast<int>(ExitStatus::Usage)},
        PlanCase{"Json", {"--simulate", "--fast", "--json"}, 1, true, std::nullopt, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnConsole, ReadAndVerifyNameTheirFile)
{
    // plan_text is called directly with made-up boards, so no run or simulation is needed. The
    // board and its target share the location 1-2, and the serial given here adds the "serial
    // ORV7" that the simulated boards' plans lack.
    const std::vector<AttachedBoard> attached = {
        {AttachedMode::Application, "COM5", "COM5", "1-2", "ORV7", {}}};
    const std::vector<BoardTarget> chosen = {{"1-2", "1-2", "ORV7"}};
    Command read;
    read.operation = Operation::Read;
    read.file = "board.hex";
    EXPECT_EQ(plan_text(read, attached, chosen),
              "orv-update will read the program memory of this board into board.hex:\n"
              "  application  COM5  at 1-2  serial ORV7\n");
    Command verify;
    verify.operation = Operation::Verify;
    verify.file = "fw.hex";
    EXPECT_THAT(plan_text(verify, attached, chosen),
                StartsWith("orv-update will compare this board with fw.hex, writing nothing:\n"));
}

TEST(OwnConsole, AShellsConsoleChangesNothing)
{
    // Differs from the helper's default console only in the 2 for a second process. The run with
    // default facts is the yardstick: equal output means the shared console added no plan,
    // question or wait. The helper's fixed clock keeps wall time from making the two texts differ.
    const Outcome shared = run_in_own_console({"--simulate", "--fast"}, "\n\n", 1, true, {2, true, true});
    const Outcome none = run_in_own_console({"--simulate", "--fast"}, "\n\n", 1, true, {});
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(shared.out, none.out);
    EXPECT_EQ(shared.input_left, "\n\n");
}

}  // namespace
}  // namespace orv::cli
