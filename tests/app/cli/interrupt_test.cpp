// What a Ctrl-C says and does for the boards of a run: the warning while any
// is at risk, the stop naming what each board is left as, and the handler's
// table of running boards.
#include "app/cli/interrupt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using P = BoardPhase;

// One row of the table: the boards and state given to interrupt_reply, and what must come back. A
// row with stop false carries a status of 0 that is not compared. GoogleTest appends the name to
// the test's own, so it has to be unique and made of letters, digits or underscores.
struct ReplyCase {
    std::string name;
    std::vector<InterruptBoard> boards;
    InterruptState state;
    bool stop;
    int status;
    std::vector<std::string> lines;  // the text, line by line
};

class InterruptReplies : public ::testing::TestWithParam<ReplyCase> {};

// Splits at each newline, which also proves that the last line is terminated: "a\nb\n" gives a and
// b, an empty text gives no lines, and in "a\nb" the b is reported and left out.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // An EXPECT, since the fatal ASSERT macros need a function returning void. The break below
        // is then required: npos + 1 wraps to 0, and the loop would start over at the beginning of
        // the text without end.
        EXPECT_NE(end, std::string::npos) << "unterminated: " << text;
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_P(InterruptReplies, SayWhatEachBoardIsLeftAs)
{
    const ReplyCase& c = GetParam();
    char text[4096];
    // The false says that the output already stands at the start of a line, so no newline comes
    // first; with true the split would begin with an empty line.
    const InterruptReply reply = interrupt_reply(c.boards, c.state, false, text, sizeof text);
    EXPECT_EQ(reply.stop, c.stop);
    // A reply that does not stop ends nothing, so its status has no meaning to compare.
    if (c.stop) {
        EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(lines_of(text), c.lines);
}

// The shared end of the three warnings in the table. The adjacent literals before it are joined
// first, so each + appends to a whole sentence.
const std::string kStopAnyway = "press Ctrl-C again to stop anyway.";

// The rows fix these rules: a board at risk without a warning given refuses the stop, and once
// warned the stop goes through. Status 0 needs every board updated and no earlier failure,
// otherwise it is 130. A single board has an empty name and is called "the board"; several are
// grouped by phase, and an untouched one, such as sim-5, gets no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptReplies,
    ::testing::Values(
        ReplyCase{"NoBoard", {}, {}, true, 130, {"orv-update: interrupted"}},
        ReplyCase{"BeforeTheBootloader", {{P::Untouched, ""}}, {}, true, 130, {"orv-update: interrupted"}},
        ReplyCase{"InBootloaderBeforeTheErase",
                  {{P::InBootloader, ""}},
                  {},
                  true,
                  130,
                  {"orv-update: interrupted",
                   "orv-update: the board is left in bootloader mode, its firmware untouched; run orv-update "
                   "again, or unplug it and plug it in again to start its firmware"}},
        ReplyCase{
            "AtRiskWarnsFirst",
            {{P::AtRisk, ""}},
            {},
            false,
            0,
            {"orv-update: stopping now leaves the board in bootloader mode without its firmware; running "
             "orv-update again finishes the job. The update goes on; "
             + kStopAnyway}},
        ReplyCase{
            "AtRiskStopsWhenWarned",
            {{P::AtRisk, ""}},
            {.warned = true},
            true,
            130,
            {"orv-update: interrupted",
             "orv-update: the board is left in bootloader mode without its firmware; running orv-update "
             "again finishes the job"}},
        ReplyCase{"UpdatedIsASuccess",
                  {{P::Updated, ""}},
                  {},
                  true,
                  0,
                  {"orv-update: stopped while the board restarts; its firmware is written and verified"}},
        ReplyCase{"UpdatedAfterAFailedBoard",
                  {{P::Updated, ""}},
                  {.any_failed = true},
                  true,
                  130,
                  {"orv-update: interrupted",
                   "orv-update: the board's firmware is written and verified; it is restarting"}},
        ReplyCase{"SeveralWarnNamingThoseAtRisk",
                  {{P::AtRisk, "sim-1"}, {P::Updated, "sim-2"}, {P::AtRisk, "sim-3"}},
                  {},
                  false,
                  0,
                  {"orv-update: stopping now leaves the boards sim-1, sim-3 in bootloader mode without their "
                   "firmware; running orv-update again finishes the job. The updates go on; "
                   + kStopAnyway}},
        ReplyCase{"OneOfSeveralAtRisk",
                  {{P::InBootloader, "sim-1"}, {P::AtRisk, "sim-2"}},
                  {},
                  false,
                  0,
                  {"orv-update: stopping now leaves the board sim-2 in bootloader mode without its firmware; "
                   "running orv-update again finishes the job. The updates go on; "
                   + kStopAnyway}},
        ReplyCase{"SeveralStopNamingEach",
                  {{P::AtRisk, "sim-1"},
                   {P::InBootloader, "sim-2"},
                   {P::AtRisk, "sim-3"},
                   {P::Updated, "sim-4"},
                   {P::Untouched, "sim-5"}},
                  {.warned = true},
                  true,
                  130,
                  {"orv-update: interrupted",
                   "orv-update: left in bootloader mode without firmware (running orv-update again finishes "
                   "the job): sim-1, sim-3",
                   "orv-update: left in bootloader mode, firmware untouched (run orv-update again, or unplug "
                   "and plug in to start the firmware): sim-2",
                   "orv-update: written and verified, restarting: sim-4"}},
        ReplyCase{"SeveralUpdated",
                  {{P::Updated, "sim-1"}, {P::Updated, "sim-2"}},
                  {},
                  true,
                  0,
                  {"orv-update: stopped while the boards restart; their firmware is written and verified: "
                   "sim-1, sim-2"}}),
    [](const auto& info) { return info.param.name; });

// On a terminal that echoed "^C", or under a progress bar, the text starts a
// line of its own; a buffer too small gets what fits, terminated.
TEST(InterruptReply, StartsALineOfItsOwnAndFitsItsBuffer)
{
    char text[256];
    const InterruptBoard board{P::Untouched, ""};
    // A span over the one board, without a container. The true asks for the newline in front.
    interrupt_reply({&board, 1}, {}, true, text, sizeof text);
    EXPECT_EQ(std::string(text), "\norv-update: interrupted\n");

    // Eight bytes hold the seven characters of "orv-upd" and the terminating zero, so the cut
    // counts the terminator in.
    char small[8];
    interrupt_reply({&board, 1}, {}, false, small, sizeof small);
    EXPECT_EQ(std::string(small), "orv-upd");
}

// The table the handler reads: each running board with its name and phase; a
// warning holds while boards stay at risk, and the next board at risk gets
// its own; an ended run leaves the table, and a failed one is remembered.
TEST(InterruptSlots, TellTheHandlerTheRunningBoards)
{
    InterruptBoard boards[kInterruptSlots];
    InterruptState state;
    // Refreshes both boards and state and returns how many entries were filled. The checks that
    // follow see the table as of the latest look, not as it is now.
    const auto look = [&] { return interrupt_boards(boards, state); };
    {
        InterruptSlot second("sim-2");  // taken first, listed second
        InterruptSlot first("sim-1");
        first.set(P::AtRisk);
        second.set(P::InBootloader);
        ASSERT_EQ(look(), 2u);
        EXPECT_EQ(boards[0].name, "sim-1");
        EXPECT_EQ(boards[0].phase, P::AtRisk);
        EXPECT_EQ(boards[1].name, "sim-2");
        EXPECT_EQ(boards[1].phase, P::InBootloader);
        // Being at risk does not count as warned; only interrupt_warning_given sets that.
        EXPECT_FALSE(state.warned);

        interrupt_warning_given();
        // The second board comes at risk before the first leaves it, so there is no moment without
        // one. With these two lines swapped the case would no longer be that of an unbroken risk.
        second.set(P::AtRisk);
        first.set(P::Updated);
        look();
        EXPECT_TRUE(state.warned) << "a board has been at risk all along";
        // Ends the run with a nonzero result while its board is still at risk: the slot goes, the
        // warning goes with the last risk, and the failure outlives the board.
        second.end(7);
        ASSERT_EQ(look(), 1u);
        EXPECT_EQ(boards[0].name, "sim-1");
        EXPECT_FALSE(state.warned) << "no board at risk any more";
        EXPECT_TRUE(state.any_failed);
    }
    // The first slot was not ended by hand, so its destructor must have freed the entry. The
    // second was ended before its destructor ran, and that must do no harm.
    EXPECT_EQ(look(), 0u);

    // Names longer than the table keeps are cut, and a full table takes no more.
    std::vector<std::unique_ptr<InterruptSlot>> many;
    // The <= makes one slot more than the table holds; constructing it must neither fail nor push
    // out another.
    for (std::size_t i = 0; i <= kInterruptSlots; ++i)
        many.push_back(std::make_unique<InterruptSlot>(std::string(100, 'x')));
    EXPECT_EQ(look(), kInterruptSlots);
    // Of the 100 characters 63 are kept.
    EXPECT_EQ(boards[0].name, std::string(63, 'x'));
}

}  // namespace
}  // namespace orv::cli
