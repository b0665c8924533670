// orv-update --doctor in-process: the lines and JSON objects of the checks
// over given facts, the exit status, the boards of the device seam where a
// platform gives no facts of its own, and what --doctor cannot go with.
#include "app/cli/cli.hpp"
#include "app/cli/doctor.hpp"
#include "app/cli/exit_status.hpp"

#include "tests/app/cli/cli_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Splits without the newlines. A newline at the very end adds no empty last line, so the number of
// entries is the number of lines printed, while blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A Linux system with the rule installed and one board whose serial port
// this user may not open.
DoctorFacts denied_board()
{
    DoctorFacts facts;
    facts.platform = DoctorPlatform::Linux;
    facts.rule.path = "/usr/lib/udev/rules.d/70-orv-update.rules";
    // Both rule entries name the same group and mode as the board's node below, so the rule checks
    // pass and the access check is the only one that fails.
    facts.rule.serial = {true, true, "plugdev", "0660", true};
    facts.rule.bootloader = {true, true, "plugdev", "0660", false};
    facts.user.name = "orv";
    // Neither of the user's two group lists holds plugdev, the group of the node. That is what
    // leads to the usermod advice in the failing line. The passing test adds plugdev to this list
    // alone, and that is enough.
    facts.user.groups = {"orv"};
    facts.user.member_of = {"orv"};
    BoardNodeFacts node;
    node.board = {AttachedMode::Application,
                  "/dev/ttyACM0",
                  "ttyACM0",
                  "1-2",
                  "ORV-1",
                  DeniedNode{"/dev/ttyACM0", "root", "plugdev", 0660}};
    // Group and mode are given again outside the DeniedNode, so they remain when a test clears the
    // denial.
    node.node_group = "plugdev";
    node.node_mode = 0660;
    facts.nodes = {node};
    return facts;
}

TEST(Doctor, PrintsALinePerCheckWithTheFixOfEachFailureAndFailsWithItsOwnStatus)
{
    CliContext context;
    // The run calls this function for its facts, so the outcome does not depend on the rules,
    // groups or boards of the machine running the test.
    context.doctor_facts = denied_board;
    const test::CliOutcome outcome = test::run_captured(context, {"--doctor"});
    EXPECT_EQ(outcome.status, static_cast<int>(ExitStatus::CheckFailed));
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> lines = lines_of(outcome.out);
    // Seven checks and the closing count. This is an ASSERT because the lines are indexed up to 7
    // below, which a shorter output would not allow.
    ASSERT_EQ(lines.size(), 8u) << outcome.out;
    EXPECT_EQ(lines[0], "ok    udev rule: /usr/lib/udev/rules.d/70-orv-update.rules");
    EXPECT_EQ(lines[3], "ok    ModemManager: not installed");
    EXPECT_EQ(lines[4], "ok    1 board attached");
    EXPECT_EQ(lines[5],
              "ok    board at 1-2 (serial ORV-1): application mode (its firmware runs); serial port "
              "/dev/ttyACM0");
    EXPECT_THAT(lines[6],
                StartsWith("FAIL  this user (orv) may not read and write /dev/ttyACM0 (owner root, "
                           "group plugdev, mode 0660); group plugdev or a login at a seat (uaccess) would "
                           "give it; this login has no seat (SSH or a service); fix: sudo usermod -aG "
                           "plugdev \"$USER\""));
    EXPECT_EQ(lines[7], "1 of 7 checks failed");
}

TEST(Doctor, PassesWithStatusZeroWhenNothingStandsInTheWay)
{
    CliContext context;
    context.doctor_facts = [] {
        // Starts from the denied board and changes two things: the denial is cleared and the user
        // joins plugdev. Everything else stays the same, so it is still seven checks, and only the
        // access line turns from FAIL to ok.
        DoctorFacts facts = denied_board();
        facts.nodes.front().board.denied.reset();
        facts.user.groups.push_back("plugdev");
        return facts;
    };
    const test::CliOutcome outcome = test::run_captured(context, {"--doctor"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out,
                HasSubstr("ok    this user (orv) may read and write /dev/ttyACM0 through group plugdev\n"));
    EXPECT_THAT(outcome.out, HasSubstr("\nall 7 checks passed\n"));
}

TEST(Doctor, JsonGivesOneObjectPerCheckThenTheResult)
{
    CliContext context;
    context.doctor_facts = denied_board;
    const test::CliOutcome outcome = test::run_captured(context, {"--doctor", "--json"});
    EXPECT_EQ(outcome.status, static_cast<int>(ExitStatus::CheckFailed));
    const std::vector<std::string> lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 8u) << outcome.out;
    std::vector<std::string> names;
    // Leaves out the last line, which is the result object and has no check fields. Writing i + 1
    // on the left avoids size() - 1, which would wrap round on an empty list.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const nlohmann::json check = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(check["schema"], 1);
        EXPECT_EQ(check["event"], "check");
        EXPECT_TRUE(check["text"].is_string());
        // One comparison covers both directions: a passed check must have a null fix, and a failed
        // one must have a fix that is not null.
        EXPECT_EQ(check["fix"].is_null(), check["ok"].get<bool>()) << lines[i];
        names.push_back(check["check"].get<std::string>());
    }
    // The order is part of the expectation. It matches the text output, so the access check is at
    // index 6 here as well.
    EXPECT_EQ(names, (std::vector<std::string>{"udev-rule", "udev-rule-serial", "udev-rule-bootloader",
                                               "modem-manager", "board", "mode", "access"}));
    const nlohmann::json access = nlohmann::json::parse(lines[6]);
    EXPECT_EQ(access["location"], "1-2");
    EXPECT_EQ(access["node"], "/dev/ttyACM0");
    EXPECT_THAT(access["fix"].get<std::string>(), StartsWith("sudo usermod -aG plugdev"));
    // The udev rule belongs to the system and not to one board, so its check has no location.
    EXPECT_TRUE(nlohmann::json::parse(lines[0])["location"].is_null());
    const nlohmann::json result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["event"], "result");
    // Number and name are written out and not taken from the enum. Renumbering CheckFailed would
    // still pass the status comparison above, but it fails here, where the value that scripts read
    // is pinned.
    EXPECT_EQ(result["code"], 78);
    EXPECT_EQ(result["name"], "CheckFailed");
    EXPECT_EQ(result["text"], "1 of 7 checks failed");
}

// Where the platform gathers no facts of its own: the boards of the device
// seam, here simulated ones, and no word of udev.
TEST(Doctor, WithoutPlatformFactsChecksTheBoardsOfTheDevices)
{
    // Declared before the context, which only points at its fleet, so the boards outlive the run.
    Simulation simulation(2, true);
    CliContext context;
    context.devices = &simulation.fleet();
    const test::CliOutcome outcome = test::run_captured(context, {"--doctor"});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_THAT(outcome.out, HasSubstr("ok    2 boards attached\n"));
    // Each serial port with the friendly name its listing gives it.
    EXPECT_THAT(outcome.out,
                HasSubstr("ok    board at sim-1: application mode (its firmware runs); serial port "
                          "COM5 (Orvandelix USB Serial (COM5))\n"));
    EXPECT_THAT(outcome.out,
                HasSubstr("ok    board at sim-2: application mode (its firmware runs); serial port "
                          "COM6 (Orvandelix USB Serial (COM6))\n"));
    // Without facts about udev the output must not mention it at all, not even as a passed check.
    EXPECT_THAT(outcome.out, Not(HasSubstr("udev")));

    // Neither devices nor facts are set. Finding no board counts as a failed check with advice,
    // not as an empty list that passes.
    CliContext none;
    const test::CliOutcome nothing = test::run_captured(none, {"--doctor"});
    EXPECT_EQ(nothing.status, static_cast<int>(ExitStatus::CheckFailed));
    EXPECT_THAT(nothing.out,
                HasSubstr("FAIL  no ORV attached; fix: plug the board in, then run: orv-update --doctor\n"));
}

TEST(Doctor, TakesNoFileAndNoOtherOperation)
{
    // The first entry spells out its type so that the loop can deduce it for the others, which are
    // bare braces. Where a switch takes a value, one is supplied, such as 64 hex digits for the
    // SHA-256, so that the refusal comes from the combination and not from a missing or malformed
    // value.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--doctor", "fw.hex"},
                                                 {"--doctor", "--hex", "fw.hex"},
                                                 {"--doctor", "--all"},
                                                 {"--doctor", "--watch"},
                                                 {"--doctor", "--list"},
                                                 {"--doctor", "--read", "out.hex"},
                                                 {"--doctor", "--verify", "fw.hex"},
                                                 {"--doctor", "--board", "1-2"},
                                                 {"--doctor", "--simulate"},
                                                 {"--doctor", "--quiet"},
                                                 {"--doctor", "--retry", "2"},
                                                 {"--doctor", "--max-parallel", "2"},
                                                 {"--doctor", "--report", "station.jsonl"},
                                                 {"--doctor", "--expect-sha256", std::string(64, 'a')},
                                                 {"--doctor", "--trusted-key", "line.pub"}}) {
        CliContext context;
        bool gathered = false;
        // Records whether the run asked for facts. The empty facts it returns matter only if the
        // refusal fails to come first.
        context.doctor_facts = [&] {
            gathered = true;
            return DoctorFacts{};
        };
        const test::CliOutcome outcome = test::run_captured(context, args);
        // The second argument names the combination in a failure, since the first is --doctor in
        // every entry.
        EXPECT_EQ(outcome.status, static_cast<int>(ExitStatus::Usage)) << args[1];
        EXPECT_THAT(outcome.err, HasSubstr("--doctor")) << args[1];
        // The usage error must come before any facts are gathered, so a refused command line never
        // starts to examine the system.
        EXPECT_FALSE(gathered) << args[1];
    }
}

}  // namespace
}  // namespace orv::cli
