// orv-update run in-process against the simulated board: results and exit
// statuses, the output modes, argument errors, firmware files that cannot be
// used, and the permission path.
#include "app/cli/cli.hpp"
#include "app/cli/exit_status.hpp"
#include "bootloader/flash.hpp"

#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "tests/support/forwarding_devices.hpp"
#include "tests/support/read_all.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using test::read_all;

// Each test runs the whole command line in its own process and checks what a user would see: the
// exit status, the text or JSON lines, and what the boards went through. A call goes from run,
// which captures both streams in temporary files, through invoke, which builds simulated boards
// when --simulate is given, to run_cli. The fixture's members are the shared state: a test sets
// the board configuration and the hooks before a run, and they stay in force for its later runs.
// Some tests go round this path with their own devices, a forked child or their own output stream.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Googletest makes a new fixture object for each test, so hooks, board configuration and context
// do not leak from one test to the next. Within one test they do carry over from run to run, and
// several tests rely on that.
class Cli : public ::testing::Test {
protected:
    void SetUp() override { dir = test::temp_folder("orv-cli-test"); }
    void TearDown() override
    {
        // The owner's rights are added back first, because a folder without write or search
        // permission could not be emptied. Both calls take an error_code, so a filesystem error in
        // the clean-up is dropped instead of thrown out of TearDown.
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // run_cli with args[0] the program name. With --simulate, on boards made
    // here from simulated_board (and --boards, --fast), prepared and inspected
    // around the run: the first board by prepare_board and inspect_board,
    // the fleet by prepare_fleet and inspect_fleet.
    int invoke(const std::vector<std::string>& args)
    {
        // This is an exact match against any argument, not a parse of the options: it only decides
        // whether and how boards are built here. Whether the command line is acceptable is left to
        // run_cli, which gets the same args unchanged.
        const auto has = [&](const char* flag) {
            return std::find(args.begin(), args.end(), flag) != args.end();
        };
        std::optional<Simulation> simulation;
        if (has("--simulate")) {
            std::size_t boards = 1;
            const auto count = std::find(args.begin(), args.end(), "--boards");
            // A --boards without a value leaves one board, so that run_cli can do the complaining.
            // std::stoul reads the leading digits only: "2.5" gives 2 here, and the refusal the
            // test expects comes from run_cli. Text that starts with no number would make stoul
            // throw out of the test.
            if (count != args.end() && count + 1 != args.end()) boards = std::stoul(*(count + 1));
            simulation.emplace(boards, has("--fast"), simulated_board);
            // The fleet hook runs before the board hook, so prepare_board finds the first board as
            // prepare_fleet left it. Tests also count calls of prepare_board to prove that a
            // refused command line made no boards at all.
            simulation->prepare = [this](sim::SimFleet& fleet) {
                if (prepare_fleet) prepare_fleet(fleet);
                if (prepare_board) prepare_board(fleet.board(0));
            };
            context.simulation = &*simulation;
        }
        const int status = run_cli(args, context);
        // A run refused early makes no fleet, and then the inspect hooks are not called. A test
        // whose checks sit inside such a hook therefore needs separate proof that it ran, such as
        // a counter or a start value that cannot pass.
        if (simulation && simulation->made()) {
            if (inspect_fleet) inspect_fleet(simulation->fleet());
            if (inspect_board) inspect_board(simulation->fleet().board(0));
        }
        // The simulation lives on this function's stack and is destroyed on return. Without this
        // reset, the next run without --simulate would find a pointer to a dead object in the
        // shared context.
        context.simulation = nullptr;
        return status;
    }

    // Takes the arguments without the program's name and puts it in front, as main would pass
    // them. Both streams get new files on each run, because they are closed again at the end; that
    // is also why a test that wants its own stream calls invoke directly.
    Outcome run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "orv-update");
        std::FILE* out = test::temp_file();
        std::FILE* err = test::temp_file();
        context.out = out;
        context.err = err;
        Outcome result;
        result.status = invoke(args);
        result.out = read_all(out);
        result.err = read_all(err);
        std::fclose(out);
        std::fclose(err);
        return result;
    }

    // Binary mode keeps line ends exactly as given, which the tests with "\r\n" and with a lone
    // "\r" depend on. The stream is a temporary, so it is flushed and closed at the end of its
    // statement, before the path is handed out.
    std::string write_file(const std::string& name, const std::string& text)
    {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Takes the image through Intel HEX text, so the run reads it with its ordinary file reader.
    // Text that make_hex would not produce, such as bad checksums or overlapping records, is
    // written with write_file instead.
    std::string write_hex(const std::string& name, const FirmwareImage& image)
    {
        return write_file(name, test::make_hex(image));
    }

    fs::path dir;
    // Shared by all runs of a test: the terminal settings, clock and devices a test puts here stay
    // set for its later runs. run replaces only the two streams, and invoke the simulation.
    CliContext context;
    // Each simulated run builds new boards from this, so a change between two runs takes effect in
    // the second, and nothing written to a board in one run is there in the next.
    sim::BoardConfig simulated_board;
    // An empty hook is skipped. Tests mostly capture locals by reference, so those locals must
    // live until the last run of the test that uses the hook.
    std::function<void(sim::SimBoard&)> prepare_board;
    std::function<void(sim::SimBoard&)> inspect_board;
    std::function<void(sim::SimFleet&)> prepare_fleet;
    std::function<void(sim::SimFleet&)> inspect_fleet;
};

// Turns captured JSON output into one value per line. Parsing throws on text that is not JSON, so
// a stray plain line on stdout fails the test by itself. Empty text gives an empty vector, so
// callers check the size before they use front() or back().
std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> events;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "unterminated line";
        events.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return events;
}

TEST_F(Cli, BundledFirmwareIntoTheSimulatedBoard)
{
    // Counts the comparisons made inside the hook. The check for more than one at the end shows
    // both that the hook ran and that the bundled firmware has several segments; otherwise a
    // skipped hook would pass unseen.
    std::size_t segments_checked = 0;
    inspect_board = [&](sim::SimBoard& board) {
        const std::string_view text = bundled_firmware();
        // Parses the same bundled text the run used and reads each segment back straight from the
        // simulated memory, so the comparison does not depend on the run's own report of success.
        for (const FirmwareSegment& segment : parse_intel_hex(text.data(), text.size()).segments) {
            EXPECT_EQ(board.bootloader().read_memory(segment.address, segment.data.size()), segment.data);
            ++segments_checked;
        }
    };
    const Outcome r = run({"--simulate", "--fast"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(segments_checked, 1u);
    EXPECT_THAT(r.out, HasSubstr(std::string("Selected the bundled firmware (version ")
                                 + kBundledFirmwareVersion + ").\nStarting firmware update...\n"));
    EXPECT_THAT(r.out, HasSubstr("[ 18%] Erase complete\n"));
    EXPECT_THAT(r.out, HasSubstr("[100%] Firmware update complete.\n"));
    EXPECT_THAT(r.out, HasSubstr(", program memory matches the firmware]\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Success: firmware updated.\n"));
}

// Each failure of the update gives its own status, with the workflow's line.
struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    std::string name;
    // Installed as prepare_board, so the fault is in place before the run reaches the board.
    std::function<void(sim::SimBoard&)> fault;
    int status;
    std::string line;
};

class CliFailure : public Cli, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailure, ExitsWithTheUpdatesResult)
{
    // The expected line is searched with a newline on both sides, so it must be a whole line of
    // its own and not part of a longer one. The separate "Failed: " check covers the result line.
    const FailureCase& c = GetParam();
    prepare_board = c.fault;
    const Outcome r = run({"--simulate", "--fast", write_hex("small.hex", test::small_image())});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, HasSubstr("\n" + c.line + "\n"));
    EXPECT_THAT(r.out, HasSubstr("Failed: "));
}

// Puts faults of the bootloader into the board's wider fault record and leaves the board's own
// faults at their defaults, so a case can still be written as one designated initializer.
sim::BoardFaults bootloader_fault(sim::Faults faults)
{
    sim::BoardFaults board;
    board.bootloader = faults;
    return board;
}

// The cases follow the order of an update, and the status rises with the stage that failed: 1 for
// no usable board, 2 and 3 for entering the bootloader, 4 for the query, 5 for the erase, 6 for
// programming and 7 for the read-back. Answers are numbered from 0, so drop_answer = 0 loses the
// reply to the first query. Address 0x1010 is 16 bytes into the small image's first segment, so
// the corruption hits a byte that is compared.
INSTANTIATE_TEST_SUITE_P(
    Results, CliFailure,
    ::testing::Values(
        FailureCase{"NoBoard", [](sim::SimBoard& b) { b.unplug(); }, 1, "No ORV found."},
        FailureCase{"SerialWillNotOpen", [](sim::SimBoard& b) { b.set_faults({.serial_open_fails = true}); },
                    1, "Could not open the ORV serial port."},
        FailureCase{"CommandLost", [](sim::SimBoard& b) { b.set_faults({.command_write_fails = true}); }, 2,
                    "Bootloader command failed."},
        FailureCase{"NoBootloader",
                    [](sim::SimBoard& b) { b.set_faults({.bootloader_never_appears = true}); }, 3,
                    "Bootloader device did not appear."},
        FailureCase{"NoQueryAnswer",
                    [](sim::SimBoard& b) { b.set_faults(bootloader_fault({.drop_answer = 0})); }, 4,
                    "Flash failed: no query response"},
        FailureCase{"EraseTooLong",
                    [](sim::SimBoard& b) { b.set_faults(bootloader_fault({.erase_time = sim::Micros(6s)})); },
                    5, "Flash failed: erase-wait query failed"},
        FailureCase{"ProgramLost",
                    [](sim::SimBoard& b) { b.set_faults(bootloader_fault({.fail_write_packet = 3})); }, 6,
                    "Flash failed: program send failed"},
        FailureCase{"ReadBackDiffers",
                    [](sim::SimBoard& b) { b.set_faults(bootloader_fault({.corrupt_address = 0x1010})); }, 7,
                    "Flash failed: verify mismatch"}),
    [](const auto& info) { return info.param.name; });

// The event order is fixed: the firmware first, then progress and warnings, then the simulation's
// check and the result at the very end. The loop in the middle fails on any other kind of event,
// so a new one has to be admitted here.
TEST_F(Cli, JsonLinesCarryEveryEventAndNothingElse)
{
    const Outcome r = run({"--simulate", "--fast", "--json", write_hex("small.hex", test::small_image())});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<nlohmann::json> events = json_lines(r.out);
    ASSERT_GE(events.size(), 4u);
    for (const auto& event : events) {
        EXPECT_EQ(event.at("schema"), 1);
    }
    const auto& firmware = events.front();
    EXPECT_EQ(firmware.at("event"), "firmware");
    EXPECT_EQ(firmware.at("name"), "small.hex");
    EXPECT_EQ(firmware.at("segments"), 3);
    // All bytes of the file count, 149 in total, although the 16 at 0x00F00000 are not written.
    // The address range likewise runs from the first byte to the last and spans the gaps between
    // the segments.
    EXPECT_EQ(firmware.at("data_bytes"), 100 + 33 + 16);
    EXPECT_EQ(firmware.at("first_address"), 0x1000);
    EXPECT_EQ(firmware.at("address_range"), "0x00001000-0x00F0000F");

    // The EEPROM bytes are left out, and said so.
    float last_fraction = -1;
    std::vector<std::string> statuses;
    int warnings = 0;
    // Skips the firmware event at the front and the last two events. Writing i + 2 < size instead
    // of i < size - 2 keeps the unsigned arithmetic from wrapping on short lists; with four events
    // only i = 1 is visited.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        const auto& event = events[i];
        if (event.at("event") == "progress") {
            const float fraction = event.at("fraction");
            // Progress may stand still but must not go back. The start value of -1 lies below any
            // valid fraction, so the first event passes whatever it reports.
            EXPECT_GE(fraction, last_fraction);
            EXPECT_LE(fraction, 1.0f);
            last_fraction = fraction;
            statuses.push_back(event.at("status"));
        } else if (event.at("event") == "warning") {
            ++warnings;
            EXPECT_THAT(event.at("text").get<std::string>(), HasSubstr("16 bytes"));
            EXPECT_THAT(event.at("text").get<std::string>(), HasSubstr("0x00F00000-0x00F0000F"));
        } else {
            ADD_FAILURE() << "unexpected event " << event.dump();
        }
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(statuses.front(), "Entering bootloader...");
    EXPECT_EQ(statuses.back(), "Firmware update complete.");
    EXPECT_EQ(events[events.size() - 2].at("event"), "simulation");
    EXPECT_EQ(events[events.size() - 2].at("program_memory"), "matches");
    const auto& result = events.back();
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("code"), 0);
    EXPECT_EQ(result.at("name"), "Ok");
    EXPECT_EQ(result.at("text"), "Success: firmware updated.");
    EXPECT_GE(result.at("elapsed_seconds").get<double>(), 0.0);
}

TEST_F(Cli, JsonLogLineAndFailedResult)
{
    prepare_board = [](sim::SimBoard& b) { b.set_faults({.command_write_fails = true}); };
    const Outcome r = run({"--simulate", "--fast", "--json"});
    EXPECT_EQ(r.status, 2);
    const auto events = json_lines(r.out);
    ASSERT_GE(events.size(), 2u);
    bool logged = false;
    for (const auto& event : events) {
        // The && matters: at() throws on an absent key, so "text" is read only once the event is
        // known to be a log line.
        logged = logged || (event.at("event") == "log" && event.at("text") == "Bootloader command failed.");
    }
    EXPECT_TRUE(logged);
    // The log line gives the workflow's own wording, while the result carries the status name and
    // the closing sentence. A script can rely on the name and leave the text to people.
    EXPECT_EQ(events.back().at("name"), "BootloaderEntryFailed");
    EXPECT_EQ(events.back().at("text"), "Failed: Failed to enter bootloader");
}

TEST_F(Cli, QuietPrintsTheResultLineOnly)
{
    const Outcome r = run({"--simulate", "--fast", "--quiet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Success: firmware updated.\n");
}

TEST_F(Cli, TerminalBarNeverWiderThanTheTerminal)
{
    // The captured stream is a plain file, so the terminal has to be claimed here; otherwise the
    // bar would not be drawn. The width is a function the program asks, answered with a fixed 50.
    context.out_is_terminal = true;
    context.terminal_width = [] { return 50; };
    const Outcome r = run({"--simulate", "--fast"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("\r"));
    EXPECT_THAT(r.out, HasSubstr("Starting firmware update...\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("\nSuccess: firmware updated.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b[3")));  // no colour unless asked for
    // Every redraw of the bar (what follows a carriage return), escape
    // sequences aside, fits in 49 columns; log lines may wrap.
    std::string visible;
    // True while the text being collected began after a carriage return, which marks a redraw of
    // the bar. Text after a newline is an ordinary log line and is not measured.
    bool bar = false;
    int bars = 0;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i] == '\x1b') {
            // Stops on the letter that ends the escape sequence, and the loop's own ++i then steps
            // over it. For "\x1b[K" the bracket is skipped here and the K by the for loop, so
            // neither counts as visible.
            while (i < r.out.size() && !std::isalpha(static_cast<unsigned char>(r.out[i])))
                ++i;
            continue;
        }
        if (r.out[i] == '\r' || r.out[i] == '\n') {
            if (bar && !visible.empty()) {
                ++bars;
                // The limit is one less than the terminal's 50 columns, since a full last column
                // can make a terminal wrap. size() counts bytes, so a character of several bytes
                // in the bar would count for more than the column it takes.
                EXPECT_LE(visible.size(), 49u) << visible;
            }
            visible.clear();
            bar = r.out[i] == '\r';
        } else {
            visible += r.out[i];
        }
    }
    // Guards the width check against passing for want of bars: if the program stopped drawing
    // them, the loop above would find nothing to measure.
    EXPECT_GT(bars, 10);
}

TEST_F(Cli, BadUsageGives64)
{
    // In order: an unknown option, --fast without --simulate, --hex without its value, a file
    // given both plainly and with --hex, two output modes at once, and two files.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},           {"--fast"},         {"--hex"}, {"a.hex", "--hex", "b.hex"},
        {"--json", "--quiet"}, {"a.hex", "b.hex"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_THAT(r.err, ::testing::StartsWith("orv-update: "));
        EXPECT_THAT(r.err, HasSubstr("--help"));
        if (std::find(args.begin(), args.end(), "--json") == args.end()) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        // A machine reader still sees the end.
        const auto events = json_lines(r.out);
        // Exactly one event: a usage error must not be preceded by a firmware or board event, and
        // the result must still be there for a reader that waits for it.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("event"), "result");
        EXPECT_EQ(events[0].at("code"), 64);
        EXPECT_EQ(events[0].at("name"), "Usage");
    }
}

// A count out of range is told in a short line a person reads.
TEST_F(Cli, CountsOutOfRangeSayWhatIsWanted)
{
    // The cases cover a value below the range, text that is no number, a number too large for 32
    // bits, a fraction, and one above the upper limit. The whole of stderr is compared, so any
    // extra line fails the test too.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--watch", "--count", "0"}, "--count: give a whole number of 1 or more, not '0'"},
        {{"--watch", "--count", "x"}, "--count: give a whole number of 1 or more, not 'x'"},
        {{"--watch", "--count", "99999999999"},
         "--count: give a whole number of 1 or more, not '99999999999'"},
        {{"--simulate", "--boards", "2.5"}, "--boards: give a whole number from 1 to 16, not '2.5'"},
        {{"--simulate", "--boards", "17"}, "--boards: give a whole number from 1 to 16, not '17'"},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(text);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "orv-update: " + text + "\nRun 'orv-update --help' for usage.\n");
    }
}

TEST_F(Cli, HelpListsEveryOptionAndExitStatus)
{
    const Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"FILE", "--hex", "--simulate", "--fast", "--list", "--json", "--quiet",
                               "--version", "--help", "NO_COLOR"}) {
        EXPECT_THAT(r.out, HasSubstr(option));
    }
    // Walks the program's own table, so a newly added status is checked against the help without a
    // change here. The expected form is a space, the number, two spaces and the description.
    for (const ExitStatusInfo& info : exit_statuses()) {
        EXPECT_THAT(r.out,
                    HasSubstr(" " + std::to_string(static_cast<int>(info.status)) + "  " + info.description));
    }
}

TEST_F(Cli, VersionNamesTheProgramAndTheBundledFirmware)
{
    const Outcome r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // The program's version is written out here and has to be changed along with the program's,
    // while the bundled firmware's version follows its constant.
    EXPECT_EQ(r.out, std::string("orv-update 1.0.0\nbundled firmware ") + kBundledFirmwareVersion + "\n");
}

// An unset variable in a script ("--read $OUT") is no choice of a default:
// every empty value is bad usage, before any board is touched.
TEST_F(Cli, EmptyValuesAreUsageErrorsBeforeAnyBoard)
{
    // Stays 0 only if none of the runs made a board. Each command line carries --simulate, so one
    // that was wrongly accepted would make a board and be counted.
    int boards_made = 0;
    prepare_board = [&](sim::SimBoard&) { ++boards_made; };
    // The last case adds --list, which only looks at boards: an empty --board is refused there as
    // well and does not mean "no choice".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{""}, "FILE"},
        {{"--hex", ""}, "--hex"},
        {{"--read", ""}, "--read"},
        {{"--verify", ""}, "--verify"},
        {{"--board", ""}, "--board"},
        {{"--board", "", "--list"}, "--board"},
    };
    for (const auto& [extra, name] : cases) {
        std::vector<std::string> args = {"--simulate", "--fast"};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(name);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("orv-update: " + name + ": the value is empty"));
    }
    EXPECT_EQ(boards_made, 0);
}

TEST_F(Cli, MalformedFileNamesItsLine)
{
    // The second record holds one zero byte at address 0. Its bytes add up to 0x01, so the right
    // checksum is 0xFF and the 0xFE given is wrong. The first line is valid, which shows that the
    // number reported is that of the faulty line.
    const std::string path = write_file("bad.hex", ":020000040000FA\r\n:0100000000FE\r\n:00000001FF\r\n");
    for (const char* mode : {"--quiet", "--json"}) {
        const Outcome r = run({"--simulate", "--fast", mode, path});
        EXPECT_EQ(r.status, 8);
        // Errors inside a file are printed as FILE:LINE without the program's name in front, the
        // form editors and build tools can jump to. It is the same in quiet and JSON mode, because
        // stderr is meant for people in both.
        EXPECT_EQ(r.err, path + ":2: checksum mismatch\n");
    }
    const Outcome json = run({"--simulate", "--fast", "--json", path});
    const auto events = json_lines(json.out);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("code"), 8);
    EXPECT_EQ(events[0].at("name"), "FirmwareUnusable");
}

// FILE:LINE is the line an editor shows, and a file whose lines end with a
// carriage return alone says so.
TEST_F(Cli, MalformedFileNamesItsPhysicalLine)
{
    const std::string lf = write_file("blank-lines.hex", ":020000040000FA\n\n\n:0100000000FE\n:00000001FF\n");
    Outcome r = run({"--simulate", "--fast", "--quiet", lf});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, lf + ":4: checksum mismatch\n");

    // The checksums are right here, so the line ends are the only thing to complain about. Without
    // a line feed the whole file is one line, hence the 1 in the message.
    const std::string cr = write_file("cr-only.hex", ":020000040000FA\r:0100000000FF\r:00000001FF\r");
    r = run({"--simulate", "--fast", "--quiet", cr});
    EXPECT_EQ(r.status, 8);
    EXPECT_THAT(r.err, HasSubstr(cr + ":1: "));
    EXPECT_THAT(r.err, HasSubstr("lines end with a carriage return alone"));
}

// Every refusal says which file and what is wrong, before any device is touched.
TEST_F(Cli, UnusableFilesAreRefusedWithTheirReason)
{
    int boards_touched = 0;
    prepare_board = [&](sim::SimBoard&) { ++boards_touched; };
    fs::create_directory(dir / "folder");
    // These files cannot be read at all and give 66, the number sysexits.h uses for an input that
    // cannot be opened. A file that is read but holds unusable content gives 8 instead.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "missing.hex").string(), ": no such file"},
        {(dir / "folder").string(), ": is a directory"},
        {write_file("empty.hex", ""), ": the file is empty"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const Outcome r = run({"--simulate", "--fast", path});
        EXPECT_EQ(r.status, 66);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "orv-update: " + path + reason + "\n");
    }
    EXPECT_EQ(boards_touched, 0);
}

// Sizes at the limit, as sparse files: the largest that is read fails on its
// first byte, unread past it; one byte more is refused unopened.
TEST_F(Cli, FilesJustBelowFourGibibytesAreReadAndFourAreNot)
{
    struct Case {
        std::uintmax_t size;
        int status;
        std::string reason;
    };
    // The first two sizes are 4294967294 and 4294967295, the last that fit in 32 bits; the third
    // is 4294967296. The shift is done in uintmax_t because 1 << 32 would overflow an int.
    const std::vector<Case> cases = {
        {0xFFFFFFFEu, 8, ":1: bad record prefix or length"},
        {0xFFFFFFFFu, 8, ":1: bad record prefix or length"},
        {std::uintmax_t{1} << 32, 66,
         ": the file is too large (4294967296 bytes; a firmware file must be smaller than 4 GiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path path = dir / "sparse.hex";
        fs::remove(path);
        {
            std::ofstream(path, std::ios::binary) << "0";
        }
        fs::resize_file(path, c.size);
        const Outcome r = run({"--simulate", "--fast", path.string()});
        EXPECT_EQ(r.status, c.status);
        // A refusal by size comes with the program's name in front, like other files that are not
        // read; a fault in the content has the FILE:LINE form.
        EXPECT_EQ(r.err, (c.status == 66 ? "orv-update: " : "") + path.string() + c.reason + "\n");
        fs::remove(path);
    }
}

// A file name's control characters are escaped wherever a line of text shows
// it, so that no name breaks a line or drives the terminal; JSON fields carry
// the name itself.
// (Windows file names hold no control characters.)
#ifndef _WIN32
TEST_F(Cli, FileNamesWithControlCharactersAreEscapedInText)
{
    // A newline would break the line, the escape sequence would turn a terminal's text red, and
    // 0x7F is the delete character. In the text they must show as \n, \x1B and \x7F.
    const std::string odd = "a\nb\x1b[31m\x7f";
    const std::string shown = "a\\nb\\x1B[31m\\x7F";
    const std::string good = write_hex(odd + ".hex", test::small_image());
    const std::string bad = write_file(odd + "-bad.hex", ":00\n");
    const std::string missing = (dir / (odd + "-missing.hex")).string();
    const std::string read = (dir / (odd + "-folder") / "read.hex").string();
    // The expected path is built by hand with a single slash, since the temporary folder's name
    // may or may not end with one.
    const std::string at = dir.string() + (dir.string().back() == '/' ? "" : "/");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{good}, "Selected firmware file: " + shown + ".hex\n", ""},
        {{bad}, "", at + shown + "-bad.hex:1: "},
        {{missing}, "", "orv-update: " + at + shown + "-missing.hex: no such file\n"},
        {{"--read", read},
         "",
         "orv-update: " + at + shown + "-folder/read.hex: the folder " + at + shown
             + "-folder does not exist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--simulate", "--fast"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_THAT(r.out, HasSubstr(c.out));
        EXPECT_THAT(r.err, HasSubstr(c.err));
        // Looks at both streams together for the raw name, so a message that escapes the name in
        // one place and prints it bare in another still fails.
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(odd)));
    }
    const Outcome json = run({"--simulate", "--fast", "--json", good});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json firmware = json_lines(json.out).front();
    // The JSON text escapes the control characters by its own rules, and parsing undoes that. The
    // name a reader gets is therefore the real one, usable to open the file.
    EXPECT_EQ(firmware.at("path"), good);
    EXPECT_EQ(firmware.at("name"), odd + ".hex");
}

// JSON strings hold UTF-8 only: each byte of a name that is not UTF-8 becomes
// U+FFFD, in every field and text alike, and the line stays valid JSON.
TEST_F(Cli, NonUtf8NamesInJsonBecomeReplacementCharacters)
{
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. Each one is replaced separately by the
    // three bytes EF BF BD, so the two bytes give two replacement characters and not one for the
    // pair.
    const std::string name = "fw\xff\xfe.hex";
    const std::string replaced = "fw\xEF\xBF\xBD\xEF\xBF\xBD.hex";
    const std::string good = write_hex(name, test::small_image());
    const Outcome r = run({"--simulate", "--fast", "--json", good});
    // Only the output is changed: the file is still opened by its real bytes, or the run could not
    // succeed.
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json firmware = json_lines(r.out).front();
    EXPECT_EQ(firmware.at("name"), replaced);
    EXPECT_EQ(firmware.at("path"), (dir / replaced).string());

    const std::string missing = (dir / ("missing-" + name)).string();
    const Outcome refused = run({"--json", missing});
    EXPECT_EQ(refused.status, 66);
    const std::vector<nlohmann::json> lines = json_lines(refused.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().at("text"),
              "orv-update: " + (dir / ("missing-" + replaced)).string() + ": no such file");
}
#endif

TEST_F(Cli, FileWithoutDataIsRefusedBeforeAnyDevice)
{
    int boards_touched = 0;
    prepare_board = [&](sim::SimBoard&) { ++boards_touched; };
    // The end record alone is valid Intel HEX, so the parser has no fault to report. The refusal
    // comes from the image having no data, and hence without a line number.
    const std::string path = write_file("eof-only.hex", ":00000001FF\r\n");
    const Outcome r = run({"--simulate", "--fast", path});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("nothing to write"));
    EXPECT_EQ(boards_touched, 0);
}

// Line 3 repeats the end of line 2 but for 0x100C: written, the board could
// never pass its verify. Repeating the same bytes is allowed.
TEST_F(Cli, OverlappingRecordsWithDifferentBytesAreRefusedBeforeAnyDevice)
{
    // An address record, then sixteen bytes 0x10 to 0x1F at 0x1000. Both test files start with
    // this and differ only in the third line.
    const std::string head = ":020000040000FA\r\n:10100000101112131415161718191A1B1C1D1E1F68\r\n";
    int boards_touched = 0;
    prepare_board = [&](sim::SimBoard&) { ++boards_touched; };
    const std::string path =
        write_file("conflict.hex", head + ":0810080018191A1BEE1D1E1F32\r\n:00000001FF\r\n");
    Outcome r = run({"--simulate", "--fast", path});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orv-update: " + path + ": lines 2 and 3 give different bytes for 0x0000100C\n");
    EXPECT_EQ(boards_touched, 0);

    std::vector<std::uint8_t> written;
    inspect_board = [&](sim::SimBoard& board) { written = board.bootloader().read_memory(0x1000, 16); };
    const std::string same = write_file("same.hex", head + ":0810080018191A1B1C1D1E1F04\r\n:00000001FF\r\n");
    r = run({"--simulate", "--fast", same});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The counter spans both runs: the refused file added nothing, and the accepted one made its
    // single board.
    EXPECT_EQ(boards_touched, 1);
    std::vector<std::uint8_t> expected(16);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<std::uint8_t>(0x10 + i);
    EXPECT_EQ(written, expected);
}

// Fifteen bytes from 0xFFF1, then an address record and sixteen from 0x10000:
// the first segment's fill byte is the second one's first byte, so the
// read-back of both matches what the board holds.
TEST_F(Cli, OddSegmentSplitByAnAddressRecordVerifies)
{
    std::vector<std::uint8_t> written;
    inspect_board = [&](sim::SimBoard& board) { written = board.bootloader().read_memory(0xFFF1, 31); };
    // The first record starts at 0xFFF1 and its 15 bytes end at 0xFFFF; the second starts right
    // after, at 0x10000. The hook reads 31 bytes across the border, 15 from one and 16 from the
    // other.
    const std::string path = write_file("split.hex", ":020000040000FA\r\n"
                                                     ":0FFFF100202122232425262728292A2B2C2D2EB8\r\n"
                                                     ":020000040001F9\r\n"
                                                     ":10000000404142434445464748494A4B4C4D4E4F78\r\n"
                                                     ":00000001FF\r\n");
    const Outcome r = run({"--simulate", "--fast", path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr(", program memory matches the firmware]\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Success: firmware updated.\n"));
    std::vector<std::uint8_t> expected;
    for (std::uint8_t b = 0x20; b < 0x2F; ++b)
        expected.push_back(b);
    for (std::uint8_t b = 0x40; b < 0x50; ++b)
        expected.push_back(b);
    // Index 15 is address 0x10000 and must hold 0x40. Any other value there would mean that the
    // filler of the odd segment had overwritten the next segment's first byte.
    EXPECT_EQ(written, expected);
}

// Data only far above program memory: the board is asked what it has, then
// reset with its application intact.
TEST_F(Cli, ImageOutsideProgramMemoryStopsBeforeTheErase)
{
    // A start value that cannot pass: if the inspect hook were not called, 99 would remain and the
    // check for 0 would fail.
    std::uint64_t erases = 99;
    inspect_board = [&](sim::SimBoard& board) {
        erases = board.bootloader().command_count(BootloaderCommand::Erase);
        // Lets the restart run to its end on the board's clock before the mode is read. Right
        // after the run the board could still be between its bootloader and its application.
        board.settle();
        EXPECT_EQ(board.mode(), sim::BoardMode::Application);
    };
    const std::string path = write_hex("far.hex", {{{0x30000000, test::pattern(16, 1)}}});
    const Outcome r = run({"--simulate", "--fast", path});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(erases, 0u);
    EXPECT_THAT(r.out,
                HasSubstr("Nothing to write: none of the firmware's 16 bytes (at 0x30000000-0x3000000F) "
                          "lies in the board's program memory (0x00001000-0x0001FFFF)."));
    EXPECT_THAT(r.out, HasSubstr("no firmware byte in program memory to compare]"));
    // With nothing to compare, a claim that the memory matches would be true only in an empty
    // sense, so the output must not make it.
    EXPECT_THAT(r.out, Not(HasSubstr("matches the firmware")));
}

// Addresses as the reader means them: a record at the top of the address
// space runs over its end, and a file's 64 KiB segments that follow one
// another are one range.
TEST_F(Cli, AddressesReadAsMeant)
{
    // The sixteen bytes at 0x1000 give the run something to write, so it succeeds with a warning.
    // The twelve segments after them touch one another: 12 times 65536 is 786432 bytes, from
    // 0x00300000 to 0x003BFFFF, and must be told as one range.
    FirmwareImage pieces;
    pieces.segments.push_back({0x1000, test::pattern(16, 1)});
    for (std::uint32_t i = 0; i < 12; ++i)
        pieces.segments.push_back({0x300000 + i * 0x10000, test::pattern(0x10000, 2)});
    // The record starts at 0xFFFFFFF8, so eight of its sixteen bytes fit below the top of the
    // address space and eight lie past it. These do not wrap round to address 0.
    const std::string top = ":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F81\n:00000001FF\n";
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> flags;
        int status;
        std::string out;
        std::string err;
    };
    // In the last case the two records differ at index 12. Counted from 0xFFFFFFF8, eight bytes
    // fit, so index 8 is the first byte past the end and index 12 the fifth, as the message says.
    const std::vector<Case> cases = {
        {"segments that touch",
         write_hex("pieces.hex", pieces),
         {},
         0,
         "",
         "warning: 786432 bytes of the firmware lie outside the board's program memory "
         "(0x00001000-0x0001FFFF) and are left out: 0x00300000-0x003BFFFF\n"},
        {"a record over the top, for people",
         write_file("top.hex", top),
         {},
         8,
         "none of the firmware's 16 bytes (at 0xFFFFFFF8-0xFFFFFFFF and 8 bytes past the end of the 32-bit "
         "address space) lies in the board's program memory",
         ""},
        {"a record over the top, for machines",
         write_file("top.hex", top),
         {"--json"},
         8,
         R"("address_range":"0xFFFFFFF8-0xFFFFFFFF and 8 bytes past the end of the 32-bit address space"})",
         ""},
        {"records over the top that differ there",
         write_file("differ.hex", ":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F81\n"
                                  ":10FFF800000102030405060708090A0BEE0D0E0F9F\n:00000001FF\n"),
         {},
         8,
         "",
         "lines 2 and 3 give different bytes for byte 5 past the end of the 32-bit address space\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--simulate", "--fast"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back(c.path);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out));
        EXPECT_THAT(r.err, HasSubstr(c.err));
        // An address past the top, printed as a plain number, would have nine digits, such as
        // 0x100000004. This catches any such number, whichever case produces it.
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("0x1000000")));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(" more")));
    }
}

TEST_F(Cli, ListShowsTheBoardInItsMode)
{
    // Each run builds its boards anew from this configuration, so the changes further down turn
    // the same listing into one of a board in its bootloader, and then of none.
    simulated_board.serial_number = "ORV0042";
    Outcome r = run({"--list", "--simulate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "application  COM5  at sim-1  serial ORV0042\n");

    simulated_board.start_in_bootloader = true;
    r = run({"--list", "--simulate", "--json"});
    auto events = json_lines(r.out);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("mode"), "bootloader");
    EXPECT_EQ(events[0].at("location"), "sim-1");
    EXPECT_EQ(events[1].at("event"), "result");
    EXPECT_EQ(events[1].at("text"), "1 board attached");

    prepare_board = [](sim::SimBoard& b) { b.unplug(); };
    r = run({"--list", "--simulate"});
    // An empty listing is a valid answer and gives 0, whereas an update that finds no board gives
    // 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no ORV attached\n");
    // In JSON, no board is still an answer.
    r = run({"--list", "--simulate", "--json"});
    events = json_lines(r.out);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event"), "result");
    EXPECT_EQ(events[0].at("code"), 0);
    EXPECT_EQ(events[0].at("text"), "no ORV attached");
}

TEST_F(Cli, ForbiddenBoardNodeGives77BeforeTheUpdate)
{
    prepare_board = [](sim::SimBoard& b) { b.set_faults({.access_denied = true}); };
    // An empty stdout shows that the permission is checked before the update prints its first
    // line. The status 77 is the one sysexits.h uses for a lack of permission.
    const Outcome r = run({"--simulate", "--fast"});
    EXPECT_EQ(r.status, 77);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("permission denied: COM5 (owner root, group root, mode 0600)"));
    EXPECT_THAT(r.err, HasSubstr("70-orv-update.rules"));
    // Both groups: the serial port stays dialout's, the bootloader is plugdev's.
    EXPECT_THAT(r.err, HasSubstr("sudo usermod -aG dialout,plugdev"));
    EXPECT_THAT(r.err, HasSubstr("orv-update --doctor"));
}

// Several simulated boards: each run sees a fleet at sim-1, sim-2, ...
class CliBoards : public Cli {
protected:
    // Erases each board has seen, once the run has ended.
    std::vector<std::uint64_t> erases;

    // Must be called before the run, and it takes the place of any inspect_fleet set earlier.
    // Entry i belongs to the board at sim-(i+1).
    void watch_erases()
    {
        inspect_fleet = [this](sim::SimFleet& fleet) {
            // Cleared on each call, so the vector describes the latest fleet and not the sum of
            // several runs. A run that makes no fleet does not get here and leaves the earlier
            // counts standing.
            erases.clear();
            for (std::size_t i = 0; i < fleet.size(); ++i) {
                erases.push_back(fleet.board(i).bootloader().command_count(BootloaderCommand::Erase));
            }
        };
    }
};

TEST_F(CliBoards, BoardChosenByLocationOrSerialNumberIsTheOnlyOneTouched)
{
    watch_erases();
    simulated_board.serial_number = "ORV7";
    // With several boards, the first has the serial number as configured and the later ones get
    // their position added, such as ORV7-3. The last case shows that a serial number must match in
    // full: ORV7 is also the start of the other two but picks only sim-1.
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"sim-2", {0, 1, 0}},
        {"ORV7-3", {0, 0, 1}},
        {"ORV7", {1, 0, 0}},
    };
    for (const auto& [board, expected] : cases) {
        SCOPED_TRACE(board);
        const Outcome r = run({"--simulate", "--fast", "--boards", "3", "--board", board, "--quiet"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(erases, expected);
    }
}

// Another board's forbidden node is no reason to give up on the chosen one:
// board sim-1 sits in its bootloader, forbidden to this user, while the
// chosen sim-2 takes well over the second of grace to show its bootloader.
TEST_F(CliBoards, ForbiddenNodeOfAnotherBoardDoesNotStopTheChosenOne)
{
    watch_erases();
    simulated_board.bootloader_delay = std::chrono::milliseconds(1500);
    prepare_fleet = [](sim::SimFleet& fleet) {
        sim::SimBoard& other = fleet.board(0);
        // Sends the first board into its bootloader through its own serial port, then closes the
        // port and lets the board finish. Access is denied last, so that this way in is still open
        // while the board is being prepared.
        auto port = other.open_serial();
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->write_line("BL"));
        port.reset();
        other.settle();
        other.set_faults({.access_denied = true});
    };
    const Outcome r = run({"--simulate", "--fast", "--boards", "2", "--board", "sim-2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("permission denied")));
    EXPECT_EQ(erases, (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(CliBoards, SeveralBoardsAndNoChoiceIsRefusedWithTheList)
{
    watch_erases();
    const Outcome r = run({"--simulate", "--fast", "--boards", "2"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("2 boards are attached; choose one with --board"));
    EXPECT_THAT(r.err, HasSubstr("application  COM5  at sim-1\n  application  COM6  at sim-2\n"));
    EXPECT_EQ(erases, (std::vector<std::uint64_t>{0, 0}));

    const Outcome unknown = run({"--simulate", "--fast", "--boards", "2", "--board", "9-9"});
    // A choice that fits no board counts as no board found and gives 1. Making no choice among
    // several is a mistake in the command line and gives 64.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("no board at the location or with the serial number 9-9"));
}

// The summary of several boards, then the run's own result without a
// location, end stdout.
void expect_summary_then_result(const std::vector<nlohmann::json>& events, int code)
{
    // A failed ASSERT leaves only this function, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE before they go on to use the last events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].at("event"), "summary");
    EXPECT_EQ(events.back().at("event"), "result");
    EXPECT_FALSE(events.back().contains("location"));
    EXPECT_EQ(events.back().at("code"), code);
}

// One board fails; the others are updated all the same, and the status is
// the failing board's.
TEST_F(CliBoards, AllUpdatesEveryBoardAndReportsEachByItsLocation)
{
    watch_erases();
    prepare_fleet = [](sim::SimFleet& fleet) {
        sim::BoardFaults faults;
        // The corrupted byte belongs to the second board, sim-2. It is erased and written like the
        // others and fails only when read back, which is why all three erase counts are 1.
        faults.bootloader.corrupt_address = 0x1010;
        fleet.board(1).set_faults(faults);
    };
    const Outcome r = run({"--simulate", "--fast", "--boards", "3", "--all", "--json"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(erases, (std::vector<std::uint64_t>{1, 1, 1}));
    std::map<std::string, int> results;
    const std::vector<nlohmann::json> events = json_lines(r.out);
    ASSERT_NO_FATAL_FAILURE(expect_summary_then_result(events, 7));
    EXPECT_EQ(events.back().at("text"), "Summary: 2 updated, 1 failed");
    // Leaves out the last event: it is the result of the whole run and has no location, so
    // at("location") would throw on it.
    for (const auto& event : std::vector<nlohmann::json>(events.begin(), events.end() - 1)) {
        if (event.at("event") == "result") results[event.at("location")] = event.at("code");
        if (event.at("event") == "summary") {
            EXPECT_EQ(event.at("done"), 2);
            EXPECT_EQ(event.at("failed"), 1);
        }
        if (event.at("event") == "progress") {
            EXPECT_TRUE(event.contains("location"));
        }
    }
    EXPECT_EQ(results, (std::map<std::string, int>{{"sim-1", 0}, {"sim-2", 7}, {"sim-3", 0}}));

    // The hook is still set, so sim-2 fails again, now in a fleet of two. The suggested command
    // repeats the options given but puts --board sim-2 in place of --all, so a retry leaves the
    // updated board alone.
    const Outcome plain = run({"--simulate", "--fast", "--boards", "2", "--all"});
    EXPECT_EQ(plain.status, 7);
    EXPECT_THAT(plain.out, HasSubstr("[sim-1] Success: firmware updated.\n"));
    EXPECT_THAT(plain.out, HasSubstr("[sim-2] Failed: Flash verification failed\n"));
    EXPECT_THAT(plain.out, ::testing::EndsWith("Summary: 1 updated, 1 failed\n"
                                               "Retry the failed boards: orv-update --simulate --fast --boards 2 "
                                               "--board sim-2\n"));
}

TEST_F(CliBoards, WatchUpdatesEachBoardOnceAndStopsAtTheCount)
{
    watch_erases();
    const Outcome counted =
        run({"--simulate", "--fast", "--boards", "3", "--watch", "--count", "2", "--json"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    // Two of the three boards must have been erased once, but which two is left open, so that the
    // test does not depend on the order in which boards are picked up.
    EXPECT_EQ(std::count(erases.begin(), erases.end(), 1u), 2);
    const std::vector<nlohmann::json> events = json_lines(counted.out);
    ASSERT_NO_FATAL_FAILURE(expect_summary_then_result(events, 0));

    // Without a count the simulated boards run out: each is updated once.
    const Outcome all = run({"--simulate", "--fast", "--boards", "3", "--watch"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(erases, (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_THAT(all.out, HasSubstr("Tally: 3 updated, 0 failed\n"));
    EXPECT_THAT(all.err, HasSubstr("no more will arrive"));
}

// A board that takes longer to restart than the update waits for is gone for
// a while after its run; back at its location with its serial number, it is
// the same board and is left alone. A board with another serial number there
// is a new one.
TEST_F(CliBoards, WatchLeavesASlowlyRestartingBoardAlone)
{
    watch_erases();
    simulated_board.serial_number = "ORV7";
    simulated_board.boot_delay = std::chrono::milliseconds(5800);
    // The count of 3 is more than the one board can supply. If the board were taken for a new one
    // on its return, it would be erased again and counted towards the 3; instead the run ends
    // because nothing new can come.
    const Outcome r = run({"--simulate", "--fast", "--watch", "--count", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(erases, (std::vector<std::uint64_t>{1}));
    EXPECT_THAT(r.out, HasSubstr("Summary: 1 updated, 0 failed\n"));
    EXPECT_THAT(r.err, HasSubstr("no more will arrive"));
}

// On virtual time each board's time is that of its own run, however many run
// at once: what one board alone takes.
TEST_F(CliBoards, EachSimulatedBoardKeepsItsOwnTime)
{
    // There is one simulation event for each board that was run, so the length of the result also
    // tells how many boards took part.
    const auto board_seconds = [](const std::string& out) {
        std::vector<double> seconds;
        for (const auto& event : json_lines(out)) {
            if (event.at("event") == "simulation") seconds.push_back(event.at("board_seconds"));
        }
        return seconds;
    };
    const std::vector<double> alone = board_seconds(run({"--simulate", "--fast", "--json"}).out);
    ASSERT_EQ(alone.size(), 1u);
    // The lone board's time has to be well above the tolerance of 0.5 s used below, or the
    // comparison would say little. If the boards shared one clock that added up their waits, eight
    // of them would be far outside it.
    ASSERT_GT(alone.front(), 1.0);
    const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
        {{"--boards", "8", "--all"}, 8},
        {{"--boards", "4", "--watch"}, 4},
    };
    for (const auto& [args, boards] : cases) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> all = {"--simulate", "--fast", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = run(all);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<double> seconds = board_seconds(r.out);
        EXPECT_EQ(seconds.size(), boards);
        // Within a poll step or two of the board alone.
        for (const double board : seconds)
            EXPECT_NEAR(board, alone.front(), 0.5);
    }
}

// Boards of a platform that tells no USB location (as a board on a root bus).
class Locationless final : public test::ForwardingDevices {
public:
    using ForwardingDevices::ForwardingDevices;

    // Changes only the listing. The boards behind it keep their places, and other calls go on to
    // the wrapped devices, so an update can still work without a location.
    std::vector<AttachedBoard> list_boards() override
    {
        std::vector<AttachedBoard> boards = inner_.list_boards();
        for (AttachedBoard& board : boards)
            board.location.clear();
        return boards;
    }
};

// Without locations a lone board is still updated by --all; several cannot be
// told apart, and are refused rather than mixed up.
TEST_F(CliBoards, AllWithoutLocationsUpdatesALoneBoardAndRefusesSeveral)
{
    // The order of these locals matters: the listing refers to the fleet and the fleet to the
    // clock, so each must be declared after what it uses. There is no --simulate here, so the run
    // works on context.devices, and the virtual clock takes the place of --fast.
    sim::VirtualClock clock;
    sim::SimFleet one(clock, 1);
    Locationless one_listing(one);
    context.devices = &one_listing;
    const Outcome alone = run({"--all"});
    EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
    EXPECT_EQ(one.board(0).bootloader().command_count(BootloaderCommand::Erase), 1u);

    sim::SimFleet two(clock, 2);
    Locationless two_listing(two);
    context.devices = &two_listing;
    const Outcome several = run({"--all"});
    EXPECT_EQ(several.status, 64);
    EXPECT_THAT(several.err, HasSubstr("cannot be told apart"));
    // Neither board may be erased: a refusal after the first one had been started would already be
    // a mix-up.
    EXPECT_EQ(two.board(0).bootloader().command_count(BootloaderCommand::Erase), 0u);
    EXPECT_EQ(two.board(1).bootloader().command_count(BootloaderCommand::Erase), 0u);
}

// Memory that runs out at the n-th listing of the devices: the first chooses
// the boards, later ones are a board's run.
class OutOfMemoryAt final : public test::ForwardingDevices {
public:
    // The listing is counted from 1: with 1 the very first call fails, with 2 the choice of boards
    // succeeds and a later step fails.
    OutOfMemoryAt(DeviceAccess& inner, int listing) : ForwardingDevices(inner), listing_(listing) {}

    std::vector<AttachedBoard> list_boards() override
    {
        // Uses >= and not ==, so once memory has run out it stays out and a repeated listing does
        // not succeed by chance. The counter is atomic because boards can be run at the same time.
        if (++listings_ >= listing_) throw std::bad_alloc();
        return inner_.list_boards();
    }

private:
    const int listing_;
    std::atomic<int> listings_{0};
};

// However it ends, out of memory too, a JSON run ends stdout with its result
// object, without a location.
TEST_F(CliBoards, OutOfMemoryEndsJsonWithAResult)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int listing;
    };
    const std::vector<Case> cases = {
        {"listing", {"--list"}, 1},
        {"choosing the board", {}, 1},
        {"updating", {}, 2},
        {"updating every board", {"--all"}, 2},
        {"watching", {"--watch", "--count", "2"}, 2},
        {"watching, before any board", {"--watch", "--count", "2"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::VirtualClock clock;
        sim::SimFleet fleet(clock, 2);
        OutOfMemoryAt devices(fleet, c.listing);
        context.devices = &devices;
        // The fleet has two boards, so a plain update must name one or it would end with 64 before
        // the second listing. Cases with arguments of their own replace this and need no choice.
        std::vector<std::string> args = {"--json", "--board", "sim-1"};
        if (!c.args.empty()) args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        const std::vector<nlohmann::json> events = json_lines(r.out);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("event"), "result");
        EXPECT_FALSE(events.back().contains("location"));
        EXPECT_EQ(events.back().at("code"), 71);
        EXPECT_EQ(events.back().at("name"), "OutOfMemory");
        EXPECT_EQ(r.status, 71);
        EXPECT_THAT(r.err, HasSubstr("out of memory"));
    }
}

// Every elapsed time counts from the program's start, whichever way the run
// ends; the clock here stands still 2.5 s after it.
TEST_F(Cli, ElapsedSecondsCountFromTheProgramsStart)
{
    // A start far from zero: if a path counted from the clock's origin instead of the program's
    // start, it would report some 108000 seconds and not 2.5.
    const auto uptime = std::chrono::steady_clock::duration(std::chrono::hours(30));
    context.now = [uptime] { return uptime; };
    context.started = uptime - std::chrono::milliseconds(2500);
    const std::vector<std::vector<std::string>> cases = {
        {"--json", "--bogus"},
        {"--json", (dir / "missing.hex").string()},
        {"--json", write_file("bad.hex", ":00\n")},
        {"--json", "--list", "--simulate"},
        {"--json", "--simulate", "--fast"},
        {"--json", "--simulate", "--fast", "--boards", "2", "--all"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[1]);
        const Outcome r = run(args);
        const std::vector<nlohmann::json> events = json_lines(r.out);
        ASSERT_FALSE(events.empty());
        for (const nlohmann::json& event : events) {
            if (event.at("event") == "result") {
                // An exact comparison is right here, because the clock does not move and 2.5 has
                // an exact binary form. With --all this covers each board's result as well as the
                // final one.
                EXPECT_EQ(event.at("elapsed_seconds"), 2.5) << event.dump();
            }
        }
    }
}

// Read back what an update wrote, then compare the board with the file it
// came from and with a changed one.
TEST_F(CliBoards, ReadBackAndVerify)
{
    const FirmwareImage image = test::small_image();
    const std::string hex = write_hex("small.hex", image);
    std::vector<std::uint8_t> memory;
    // Puts the image on the board through the simulated bootloader directly, before the command
    // line sees it. Each of the three runs gets a new board prepared this way, so the order of the
    // runs does not matter.
    prepare_fleet = [&](sim::SimFleet& fleet) {
        sim::SimBoard& board = fleet.board(0);
        auto transport = board.bootloader().open();
        const FirmwareImage parsed =
            parse_intel_hex(test::make_hex(image).data(), test::make_hex(image).size());
        flash_image(parsed, *transport, [](float, const std::string&) {});
        board.settle();  // back in its application, as a user finds it
    };
    inspect_fleet = [&](sim::SimFleet& fleet) {
        // Program memory from 0x1000 to 0x1FFFF is 0x1F000 bytes, the 126976 that the read
        // reports.
        memory = fleet.board(0).bootloader().read_memory(0x1000, 0x1F000);
    };
    // The hook above opens the bootloader at once, so the board has to start in it. After
    // flashing, the board restarts and settles in its application before the run begins.
    simulated_board.start_in_bootloader = true;

    const std::string out = (dir / "read.hex").string();
    const Outcome read = run({"--simulate", "--fast", "--read", out});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_THAT(read.out, HasSubstr("Read 126976 bytes of program memory into " + out + "."));
    EXPECT_THAT(read.out, ::testing::EndsWith("Success: board read.\n"));
    std::ifstream file(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Joins the segments of the file without their addresses. This equals the memory only if the
    // file covers the whole range in order and without gaps, which the check of the first address
    // completes.
    std::vector<std::uint8_t> joined;
    const FirmwareImage parsed = parse_intel_hex(text.data(), text.size());
    for (const FirmwareSegment& segment : parsed.segments)
        joined.insert(joined.end(), segment.data.begin(), segment.data.end());
    ASSERT_FALSE(parsed.segments.empty());
    EXPECT_EQ(parsed.segments.front().address, 0x1000u);
    EXPECT_EQ(joined, memory);

    const Outcome same = run({"--simulate", "--fast", "--verify", hex});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_THAT(same.out, HasSubstr("The board holds the firmware."));

    FirmwareImage changed = image;
    // Flips one bit of the sixth byte of the second segment. That segment starts at 0x2000, so the
    // first difference reported must be at 0x00002005.
    changed.segments[1].data[5] ^= 0x01;
    const Outcome differs =
        run({"--simulate", "--fast", "--json", "--verify", write_hex("changed.hex", changed)});
    EXPECT_EQ(differs.status, 7);
    bool named = false;
    for (const auto& event : json_lines(differs.out)) {
        named = named
                || (event.at("event") == "log"
                    && event.at("text") == "The board differs from the firmware first at 0x00002005.");
    }
    EXPECT_TRUE(named) << differs.out;
}

// The result line says what happened to the board when the update's own
// text would not: a Reset lost twice, a read or a comparison that failed, a
// board that differs, an image with nothing for program memory. "HEX" and
// "OUT" in the arguments are the test's files.
struct HonestCase {
    std::string name;
    std::vector<std::string> args;
    // Applied after the board has been prepared. A drop_answer here is counted from the run's
    // first answer, so 0 would be the query and 1 is the first get-data.
    sim::Faults faults;
    bool holds_image;  // the board holds the image before the run
    int status;
    std::string last_line;
    // Searched with a newline on both sides, so it must be a whole line and cannot be the very
    // first. When empty, it is not checked.
    std::string also;  // another line of the output, if any
};

class CliHonest : public Cli, public ::testing::WithParamInterface<HonestCase> {};

TEST_P(CliHonest, SaysHowTheBoardEnded)
{
    const HonestCase& c = GetParam();
    const FirmwareImage image = test::small_image();
    const std::string hex = write_hex("small.hex", image);
    const std::string far = write_hex("far.hex", {{{0x30000000, test::pattern(16, 1)}}});
    const std::string out = (dir / "read.hex").string();
    // A board that is to hold the image has to start in its bootloader, where the hook can write
    // to it. The others start in their application, as in an ordinary run.
    simulated_board.start_in_bootloader = c.holds_image;
    prepare_board = [&](sim::SimBoard& board) {
        if (c.holds_image) {
            const std::string text = test::make_hex(image);
            flash_image(parse_intel_hex(text.data(), text.size()), *board.bootloader().open(),
                        [](float, const std::string&) {});
            board.settle();  // back in its application, as a user finds it
        }
        sim::BoardFaults faults;
        faults.bootloader = c.faults;
        // The case counts the run's answers only.
        if (faults.bootloader.drop_answer)
            *faults.bootloader.drop_answer += board.bootloader().answers_sent();
        // Set only after the image is written. Set earlier, the lost resets would be used up by
        // the preparation's own restart. The dropped answer is moved past those already sent: with
        // n answers used for flashing, a 1 becomes n + 1.
        board.set_faults(faults);
    };
    std::vector<std::string> args = {"--simulate", "--fast"};
    // "FAR" is replaced too, by the file whose data lies outside program memory. Anything else
    // goes through unchanged, so an option must not be spelled like one of these three words.
    for (const std::string& arg : c.args)
        args.push_back(arg == "HEX" ? hex : arg == "FAR" ? far : arg == "OUT" ? out : arg);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::EndsWith(c.last_line + "\n"));
    if (!c.also.empty()) {
        EXPECT_THAT(r.out, HasSubstr("\n" + c.also + "\n"));
    }
}

// The common end of the results with status 9. The part before it says what was achieved, because
// the work itself succeeded and only the restart did not.
const std::string kStaysInBootloader = ", but the board did not restart and stays in its bootloader; unplug "
                                       "it and plug it in again to start its "
                                       "firmware";

// One lost reset is made good by the second attempt at 97% and ends in success; two use up both
// attempts and give 9. The board that does not hold the image differs from its first byte on,
// hence the address 0x00001000. The quiet case has no other line to look for, since only the
// result is printed.
INSTANTIATE_TEST_SUITE_P(
    Results, CliHonest,
    ::testing::Values(HonestCase{"ResetLostOnce",
                                 {"HEX"},
                                 {.lost_resets = 1},
                                 false,
                                 0,
                                 "Success: firmware updated.",
                                 "[ 97%] Resetting device again..."},
                      HonestCase{"ResetLostTwice",
                                 {"HEX"},
                                 {.lost_resets = 2},
                                 false,
                                 9,
                                 "Failed: the firmware is written and verified" + kStaysInBootloader,
                                 ""},
                      HonestCase{"ReadResetLostTwice",
                                 {"--read", "OUT"},
                                 {.lost_resets = 2},
                                 false,
                                 9,
                                 "Failed: the board was read" + kStaysInBootloader,
                                 ""},
                      HonestCase{"VerifyResetLostTwice",
                                 {"--verify", "HEX"},
                                 {.lost_resets = 2},
                                 true,
                                 9,
                                 "Failed: the board holds the firmware" + kStaysInBootloader,
                                 "The board holds the firmware."},
                      HonestCase{"VerifyDiffers",
                                 {"--verify", "HEX"},
                                 {},
                                 false,
                                 7,
                                 "Failed: the board differs from the firmware at 0x00001000",
                                 "Comparing the board with the firmware..."},
                      HonestCase{"VerifyCannotRead",
                                 {"--verify", "HEX"},
                                 {.drop_answer = 1},
                                 true,
                                 7,
                                 "Failed: the board could not be compared: no get-data response",
                                 "Verify failed: no get-data response"},
                      HonestCase{"ReadFails",
                                 {"--read", "OUT"},
                                 {.drop_answer = 1},
                                 false,
                                 7,
                                 "Failed: the board could not be read: no get-data response",
                                 "Read failed: no get-data response"},
                      HonestCase{
                          "NothingForProgramMemoryQuiet",
                          {"--quiet", "FAR"},
                          {},
                          false,
                          8,
                          "Failed: nothing to write: none of the firmware lies in the board's program memory "
                          "(0x00001000-0x0001FFFF)",
                          ""}),
    [](const auto& info) { return info.param.name; });

// A file of --read that cannot be written is refused before any board goes
// into its bootloader for nothing, and left as it was.
TEST_F(Cli, UnwritableReadFileGives73BeforeAnyBoard)
{
    int boards_touched = 0;
    prepare_board = [&](sim::SimBoard&) { ++boards_touched; };
    simulated_board.start_in_bootloader = true;
    fs::create_directory(dir / "folder");
    std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "missing" / "out.hex").string(),
         ": the folder " + (dir / "missing").string() + " does not exist"},
        {(dir / "folder").string(), ": is a directory"},
    };
#ifndef _WIN32
    // Root could replace /dev/null: it gets a node of its own instead.
    std::string device = "/dev/null";
    // Root may create device nodes, so a private one is made with the numbers 1 and 3, which are
    // those of the null device on Linux. Where even root may not do this, as in some containers,
    // the case is dropped with a note and the others still run.
    if (::geteuid() == 0) {
        device = (dir / "null.hex").string();
        if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            std::fprintf(stderr, "no device case: mknod: %s\n", std::strerror(errno));
            device.clear();
        }
    }
    if (!device.empty()) cases.emplace_back(device, ": not a regular file (a character device)");
#endif
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const Outcome r = run({"--simulate", "--fast", "--read", path});
        EXPECT_EQ(r.status, 73);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "orv-update: " + path + reason + "\n");
    }
    EXPECT_EQ(boards_touched, 0);
    // The refusal must have no side effects: the folder is still a folder, and the absent one was
    // not created to make room for the file.
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
#ifndef _WIN32
    struct stat info {};
    if (!device.empty()) {
        ASSERT_EQ(::stat(device.c_str(), &info), 0);
        // Still a character device: a program that writes a new file and renames it over the path
        // would have left a regular file here.
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
#endif
}

#ifndef _WIN32
TEST_F(Cli, FifoIsRefusedWithoutWaitingForAWriter)
{
    const fs::path fifo = dir / "pipe.hex";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // does here. A program that opened the path before checking its type would hang the test and
    // not merely fail it.
    const Outcome r = run({"--simulate", "--fast", fifo.string()});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "orv-update: " + fifo.string() + ": not a regular file (a FIFO)\n");
}

// Read permission is checked by the kernel, which lets root read anything:
// the run happens in a child that has given up root where the test has it.
TEST_F(Cli, UnreadableFileIsRefusedAsNotPermitted)
{
    // The folder is opened to all so that the child, under another user id, can reach the file.
    // The denial then comes from the file's own mode 0000 and not from the path to it.
    const std::string path = write_hex("locked.hex", test::small_image());
    ::chmod(dir.c_str(), 0755);
    ::chmod(path.c_str(), 0000);
    // Opened before the fork, so parent and child share one open file, and the parent can read
    // what the child has written.
    std::FILE* err = test::temp_file();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is given up first, because without root the process could no longer change it.
        // The exit status 100 marks a failure of this step and would show up in the comparison
        // with 66.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        CliContext own;
        own.out = test::temp_file();
        own.err = err;
        const int status = run_cli({"orv-update", "--simulate", "--fast", path}, own);
        // _exit ends the child without flushing stdio buffers, so the message would be lost
        // without this. It is used because a normal exit would run the test program's own clean-up
        // a second time in the child.
        std::fflush(err);
        ::_exit(status);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    // Tells a child that ended by itself from one killed by a signal, for which the exit status
    // below would have no meaning.
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 66);
    EXPECT_EQ(read_all(err), "orv-update: " + path + ": permission denied\n");
    std::fclose(err);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A sparse file of 1 GiB in a child whose address space is limited to 256 MiB
// (the sanitizers reserve far more than that for themselves).
TEST_F(Cli, OutOfMemoryIsOneLineAndItsOwnStatus)
{
    const fs::path path = dir / "huge.hex";
    {
        std::ofstream(path, std::ios::binary) << ":00000001FF\r\n";
    }
    // The file begins with a valid end record and is then stretched to 1073741824 bytes, four
    // times the address space the child is allowed. Its size is the problem here, not its first
    // line.
    fs::resize_file(path, std::uintmax_t{1} << 30);
    std::FILE* err = test::temp_file();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 256 shifted left by 20 is 268435456 bytes. The limit is set in the child only, since the
        // soft and the hard limit are both lowered and the test process could not raise its own
        // again without privileges.
        const rlimit limit{256u << 20, 256u << 20};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
        CliContext own;
        own.out = test::temp_file();
        own.err = err;
        const int status = run_cli({"orv-update", "--simulate", "--fast", path.string()}, own);
        std::fflush(err);
        ::_exit(status);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 71);
    // The whole of stderr is compared: running out of memory must give this one line, with no text
    // from an exception and no abort.
    EXPECT_EQ(read_all(err), "orv-update: out of memory\n");
    std::fclose(err);
}
#endif

TEST_F(Cli, FullDiskOnStdoutIsReportedAfterTheUpdate)
{
    // Writes to this Linux device fail with "no space left". As stdio buffers its output, the
    // failure may come to light only at a flush, which is why the program has to check the stream
    // at its end.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    bool updated = false;
    inspect_fleet = [&](sim::SimFleet& fleet) {
        // Exactly one Reset shows that the update went through to its last step although its
        // messages could not be written, and that it was not repeated.
        updated = fleet.board(0).bootloader().command_count(BootloaderCommand::Reset) == 1;
    };
    std::FILE* err = test::temp_file();
    context.out = full;
    context.err = err;
    // Called directly, with the program's name included, because run would put a temporary file in
    // place of the full device.
    const int status = invoke({"orv-update", "--simulate", "--fast"});
    EXPECT_EQ(status, 74);
    EXPECT_TRUE(updated);
    EXPECT_EQ(read_all(err), "orv-update: could not write to standard output: No space left on device\n");
    std::fclose(err);
    std::fclose(full);
}
#endif

}  // namespace
}  // namespace orv::cli
