// The production line on simulated fleets on virtual time: how many boards
// run at once, which failures get another try and how the tries are told,
// the command that retries the failed boards, and boards that share a serial
// number.
#include "app/cli/cli.hpp"
#include "app/cli/production_line.hpp"
#include "app/cli/scheduler.hpp"
#include "bootloader/flash.hpp"
#include "sim/clock.hpp"
#include "sim/sim_fleet.hpp"

#include "tests/support/forwarding_devices.hpp"
#include "tests/support/read_all.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Jobs that start, count how many run at once, and end only when released
// one at a time, so that a schedule that starts too many or too few shows.
class Gate {
public:
    // Holds the job inside the schedule until the test lets it go. The counts change and the wait
    // happens under one lock, and `releases_` is a count, so a release given before a job waits is
    // kept for it.
    int job()
    {
        std::unique_lock lock(mutex_);
        ++running_;
        ++started_;
        // The peak is taken as each job starts, because the running count can only reach a new
        // high there.
        most_ = std::max(most_, running_);
        changed_.notify_all();
        // Every waiting job wakes on a release, but the first to get the lock takes it. The others
        // find `releases_` at 0 again and go on waiting, so one release ends one job.
        changed_.wait(lock, [&] { return releases_ > 0; });
        --releases_;
        --running_;
        ++ended_;
        // Wakes the releasing thread, which waits for `ended_` to grow.
        changed_.notify_all();
        return 0;
    }

    // Waits until `count` run (a generous guard, not a timing), then lets one end.
    ::testing::AssertionResult release_one_of(int count)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [&] { return running_ >= count; })) {
            return ::testing::AssertionFailure()
                   << "only " << running_ << " ran at once after " << ended_ << " ended; expected " << count;
        }
        // The count of ended jobs is noted before the release. Waiting for it to pass that mark
        // means the ended job has already left `running_` when the caller asks again, so the next
        // full count has to come from a newly started job.
        const int ended = ended_;
        ++releases_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [&] { return ended_ > ended; });
        return ::testing::AssertionSuccess();
    }

    int most() const
    {
        std::lock_guard lock(mutex_);
        return most_;
    }
    int started() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    // Mutable so that the const getters can lock it; it guards all the counters below.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int started_ = 0;
    int ended_ = 0;
    int most_ = 0;
    int releases_ = 0;
};

struct ParallelCase {
    int boards;
    int max_parallel;
};

class MaxParallel : public ::testing::TestWithParam<ParallelCase> {};

// Releases the jobs one by one: at every step exactly as many run as the
// limit allows (fewer when fewer are left).
void release_all(Gate& gate, const ParallelCase& c)
{
    // With 8 boards and a limit of 3, the expected count is 3 while `ended` goes from 0 to 5, then
    // 2 at 6 and 1 at 7. Too few running fails here; too many shows later in `most()`.
    for (int ended = 0; ended < c.boards; ++ended) {
        ASSERT_TRUE(gate.release_one_of(std::min(c.max_parallel, c.boards - ended))) << "after " << ended;
    }
}

TEST_P(MaxParallel, AllRunsNoMoreThanTheLimitAndNoFewer)
{
    const ParallelCase c = GetParam();
    std::vector<BoardTarget> boards;
    for (int i = 1; i <= c.boards; ++i)
        boards.push_back({"sim-" + std::to_string(i), "sim-" + std::to_string(i), {}});
    Gate gate;
    std::FILE* sink = test::temp_file();
    ASSERT_NE(sink, nullptr);
    Stream out(sink);
    // Starts at -1 so that a status that was never set can't pass for success. The worker thread
    // writes it and the test reads it only after the join, so it needs no lock.
    int status = -1;
    // `run_all` gets a thread of its own because it returns only after its jobs have ended, and
    // they end only as this thread releases them.
    std::thread all([&] {
        status = run_all(
            boards, [&](const BoardTarget&) { return gate.job(); }, out, false, nullptr, c.max_parallel);
    });
    release_all(gate, c);
    // The join comes before `fclose`, since `run_all` may still write its last lines to the
    // stream.
    all.join();
    std::fclose(sink);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(gate.started(), c.boards);
    // `release_all` has shown that the limit was reached at every step; this upper side shows that
    // it was never passed. With 2 boards and a limit of 8 the peak is 2.
    EXPECT_EQ(gate.most(), std::min(c.boards, c.max_parallel));
}

// Plugged in all at once: those beyond the limit wait for a run to end.
TEST_P(MaxParallel, WatchRunsNoMoreThanTheLimitAndNoFewer)
{
    const ParallelCase c = GetParam();
    sim::VirtualClock clock;
    sim::SimFleet fleet(clock, static_cast<std::size_t>(c.boards));
    Gate gate;
    std::FILE* sink = test::temp_file();
    ASSERT_NE(sink, nullptr);
    Stream out(sink);
    WatchSettings settings;
    settings.quiet = true;
    // The watch has to end by itself once the boards are done, as nothing here stops it from
    // outside and the join below waits for it.
    settings.stop_when_settled = true;
    settings.max_parallel = c.max_parallel;
    int status = -1;
    std::thread watch([&] {
        status = run_watch(
            fleet, [&](const BoardTarget&) { return gate.job(); }, settings, out, out);
    });
    release_all(gate, c);
    watch.join();
    std::fclose(sink);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(gate.started(), c.boards);
    EXPECT_EQ(gate.most(), std::min(c.boards, c.max_parallel));
}

// The pairs cover more boards than the limit, one at a time, a limit above the number of boards,
// and both equal. The names read like `8BoardsAtMost3`.
INSTANTIATE_TEST_SUITE_P(Limits, MaxParallel,
                         ::testing::Values(ParallelCase{8, 3}, ParallelCase{5, 1}, ParallelCase{2, 8},
                                           ParallelCase{6, 6}),
                         [](const auto& info) {
                             return std::to_string(info.param.boards) + "BoardsAtMost"
                                    + std::to_string(info.param.max_parallel);
                         });

// The fleet as a run sees it, counting each board's tries (its holds) and
// how many are held at once; `on_hold` sees each try start, and can refuse it
// as busy. Serial numbers can be replaced, for boards that share one.
class LineDevices final : public test::ForwardingDevices {
public:
    using ForwardingDevices::ForwardingDevices;

    // Counts the try first and asks `on_hold` afterwards, so a refused try counts as well: a board
    // that is always busy ends with one try, not none. Tries are numbered from 1 for each
    // location.
    HoldOutcome hold_board(const std::string& location) override
    {
        int attempt = 0;
        {
            // The lock covers the counters only. It must be free again before the callback and
            // before a refused hold is dropped, because `~Hold` locks the same mutex and would
            // deadlock on it.
            std::lock_guard lock(mutex_);
            attempt = ++tries_[location];
            most_ = std::max(most_, ++holding_);
        }
        HoldOutcome outcome;
        outcome.hold = std::make_unique<Hold>(*this);
        if (on_hold && !on_hold(location, attempt)) {
            // Dropping the hold runs `~Hold`, which takes back the `++holding_` above; a refused
            // try therefore doesn't stay counted as held.
            outcome.hold.reset();
            outcome.busy = true;
            outcome.holder = "process 4711";
        }
        return outcome;
    }
    std::vector<AttachedBoard> list_boards() override
    {
        std::vector<AttachedBoard> boards = inner_.list_boards();
        for (AttachedBoard& board : boards) {
            // Boards without an entry keep the serial number the fleet gave them. The map is read
            // without the lock, so it has to be filled before a run starts.
            const auto serial = serials.find(board.location);
            if (serial != serials.end()) board.serial_number = serial->second;
        }
        return boards;
    }

    std::map<std::string, int> tries() const
    {
        std::lock_guard lock(mutex_);
        return tries_;
    }
    int most() const
    {
        std::lock_guard lock(mutex_);
        return most_;
    }

    // False: the board is busy for this try.
    std::function<bool(const std::string& location, int attempt)> on_hold;
    std::map<std::string, std::string> serials;  // by location

private:
    // Stands for one board being held: `hold_board` raises `holding_` and the destructor lowers
    // it, whichever way the try ends. It refers back to the `LineDevices`, which therefore has to
    // outlive every hold it gave out.
    class Hold final : public BoardHold {
    public:
        explicit Hold(LineDevices& devices) : devices_(devices) {}
        ~Hold() override
        {
            std::lock_guard lock(devices_.mutex_);
            --devices_.holding_;
        }

    private:
        LineDevices& devices_;
    };

    mutable std::mutex mutex_;
    std::map<std::string, int> tries_;
    int holding_ = 0;
    int most_ = 0;
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads one JSON value per line. Text after the last newline is left out, and a line that isn't
// JSON makes `json::parse` throw, which fails the test.
std::vector<json> json_lines(const std::string& text)
{
    std::vector<json> events;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        events.push_back(json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return events;
}

// A fleet of boards on clocks of their own, as --simulate --fast makes them.
class Line : public ::testing::Test {
protected:
    // Can be called again within a test: the new fleet and devices start with no faults set by the
    // test, no tries and no erases, so counts from an earlier part don't carry over.
    void make_fleet(std::size_t boards, const sim::BoardConfig& base = {})
    {
        // The devices refer to the fleet, so they go before the fleet they point into is replaced.
        devices.reset();
        fleet = std::make_unique<sim::SimFleet>(clock, boards, base, true);
        devices = std::make_unique<LineDevices>(*fleet);
    }

    Outcome run(std::vector<std::string> args)
    {
        // Adds the program name only where it is missing. Tests can write the options alone, and
        // the `retry_arguments` of a summary, which already begin with the name, can be passed
        // back unchanged.
        if (args.empty() || args.front() != "orv-update") args.insert(args.begin(), "orv-update");
        std::FILE* out = test::temp_file();
        std::FILE* err = test::temp_file();
        CliContext context;
        context.out = out;
        context.err = err;
        context.devices = devices.get();
        Outcome result;
        result.status = run_cli(args, context);
        result.out = test::read_all(out);
        result.err = test::read_all(err);
        std::fclose(out);
        std::fclose(err);
        return result;
    }

    // Erase commands per board, in fleet order, so index 0 is sim-1. The counts add up over all
    // runs since `make_fleet`; {2, 1, 2} after two runs means the second left sim-2 alone.
    std::vector<std::uint64_t> erases()
    {
        std::vector<std::uint64_t> counts;
        for (std::size_t i = 0; i < fleet->size(); ++i)
            counts.push_back(fleet->board(i).bootloader().command_count(BootloaderCommand::Erase));
        return counts;
    }

    // Members are destroyed in reverse order, so the devices go before the fleet they refer to,
    // and the fleet before its clock. Keep this order.
    sim::VirtualClock clock;
    std::unique_ptr<sim::SimFleet> fleet;
    std::unique_ptr<LineDevices> devices;
};

// Sets faults of the bootloader only; the board's other faults keep their defaults.
sim::BoardFaults bootloader_fault(sim::Faults faults)
{
    sim::BoardFaults board;
    board.bootloader = faults;
    return board;
}

// A fault on sim-2 of three boards, under --all --retry.
struct RetryCase {
    std::string name;
    std::function<void(sim::SimFleet&, LineDevices&)> fault;
    // The value for --retry, which counts the extra tries: 2 allows up to 3 tries.
    int retries;
    // Expected both as the exit status of the run and as the code in sim-2's result, since no
    // other board fails.
    int status;
    int tries;                       // of sim-2
    std::vector<int> retried_codes;  // the codes of its tries that another followed
};

class Retry : public Line, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, TriesAgainOnlyWhatMayPassAndCountsBoards)
{
    const RetryCase& c = GetParam();
    make_fleet(3);
    // Faults go in after the fleet is made and before the run. Index 1 of the fleet is sim-2, so
    // sim-1 and sim-3 should pass on their first try.
    c.fault(*fleet, *devices);
    const Outcome r = run({"--all", "--json", "--retry", std::to_string(c.retries)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(devices->tries(), (std::map<std::string, int>{{"sim-1", 1}, {"sim-2", c.tries}, {"sim-3", 1}}));

    const std::vector<json> events = json_lines(r.out);
    std::vector<int> retried;
    std::vector<json> results;
    for (const json& event : events) {
        // Objects about the whole run, such as the summary, carry no location and no try.
        if (!event.contains("location")) continue;
        // With retries every object of a board tells its try; without, none.
        ASSERT_EQ(event.contains("try"), c.retries > 0) << event.dump();
        if (event.at("location") != "sim-2") continue;
        if (event.at("event") == "retry") {
            // A retry event tells the try that just failed, not the one to come. With --retry 2
            // the first says try 1 of 3 and the second try 2 of 3; the last try is told by the
            // result instead.
            EXPECT_EQ(event.at("try"), static_cast<int>(retried.size()) + 1);
            EXPECT_EQ(event.at("tries"), c.retries + 1);
            retried.push_back(event.at("code"));
        }
        if (event.at("event") == "result") results.push_back(event);
    }
    EXPECT_EQ(retried, c.retried_codes);
    ASSERT_EQ(results.size(), 1u) << "one result per board, however many tries";
    EXPECT_EQ(results.front().at("code"), c.status);
    if (c.retries > 0) {
        EXPECT_EQ(results.front().at("try"), c.tries);
    }
    const std::string text = results.front().at("text");
    // The text names the try only when there was more than one. A board that is refused on its
    // first try under --retry 3 has no such ending, though its JSON still says try 1.
    if (c.tries > 1) {
        EXPECT_THAT(text, ::testing::EndsWith(" (try " + std::to_string(c.tries) + " of "
                                              + std::to_string(c.retries + 1) + ")"));
    } else {
        EXPECT_THAT(text, Not(HasSubstr("(try ")));
    }
    // Checked before the subtraction below, which would wrap around for an unsigned size under 2.
    // One more object follows the summary, so it is the last but one.
    ASSERT_GE(events.size(), 2u);
    const json& summary = events[events.size() - 2];
    ASSERT_EQ(summary.at("event"), "summary");
    EXPECT_EQ(summary.at("done"), c.status == 0 ? 3 : 2);
    EXPECT_EQ(summary.at("failed"), c.status == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Retry,
    ::testing::Values(
        RetryCase{"ProgramPacketLostOnce",
                  [](sim::SimFleet& f, LineDevices&) {
                      // The fault isn't cleared between the tries, yet the second is expected to
                      // pass: it strikes once. That gives one retried code, 6, and a final status
                      // of 0.
                      f.board(1).set_faults(bootloader_fault({.fail_write_packet = 3}));
                  },
                  2,
                  0,
                  2,
                  {6}},
        RetryCase{"VerifyFailsEveryTime",
                  [](sim::SimFleet& f, LineDevices&) {
                      // This fault stays for every try, so all three fail with 7. Only the first
                      // two codes are in `retried_codes`, as no try follows the third.
                      f.board(1).set_faults(bootloader_fault({.corrupt_address = 0x1010}));
                  },
                  2,
                  7,
                  3,
                  {7, 7}},
        RetryCase{"NoRetryAsked",
                  [](sim::SimFleet& f, LineDevices&) {
                      // The same fault as the case before, which shows that the extra tries come
                      // from --retry and not from the kind of failure.
                      f.board(1).set_faults(bootloader_fault({.corrupt_address = 0x1010}));
                  },
                  0,
                  7,
                  1,
                  {}},
        RetryCase{"DroppedAndPluggedBackIn",
                  [](sim::SimFleet& f, LineDevices& d) {
                      f.board(1).set_faults(bootloader_fault({.unplug_at_packet = 100}));
                      d.on_hold = [&f](const std::string& location, int attempt) {
                          // The callback runs as a try takes its hold, so the board returns
                          // exactly when the second try begins and no real timing is involved. Its
                          // first try ended with code 6 when the board dropped.
                          if (location == "sim-2" && attempt == 2) {
                              // The fault is cleared before plugging in, so that the returning
                              // board starts without it.
                              f.board(1).set_faults({});
                              f.board(1).plug_in();
                              f.board(1).settle();
                          }
                          return true;
                      };
                  },
                  1,
                  0,
                  2,
                  {6}},
        RetryCase{"BootloaderNeverAppearsTwice",
                  [](sim::SimFleet& f, LineDevices&) { f.board(1).set_faults({.ignores_bl = true}); },
                  1,
                  3,
                  2,
                  {3}},
        RetryCase{"PermissionIsNeverRetried",
                  [](sim::SimFleet& f, LineDevices&) { f.board(1).set_faults({.access_denied = true}); },
                  3,
                  77,
                  1,
                  {}},
        RetryCase{"BusyIsNeverRetried",
                  [](sim::SimFleet&, LineDevices& d) {
                      // Refuses sim-2 on every try. A second try would show up as a count of 2,
                      // since refused holds are counted too.
                      d.on_hold = [](const std::string& location, int) { return location != "sim-2"; };
                  },
                  3,
                  75,
                  1,
                  {}}),
    [](const auto& info) { return info.param.name; });

// A board whose failure is the firmware's own (nothing of it for the board's
// program memory) fails the same way every time: no second try.
TEST_F(Line, FirmwareRefusedByTheBoardIsNeverRetried)
{
    const std::filesystem::path dir = test::temp_folder("orv-line-test");
    const std::filesystem::path path = dir / "far.hex";
    std::ofstream(path, std::ios::binary) << test::make_hex({{{0x30000000, test::pattern(16, 1)}}});
    make_fleet(2);
    const Outcome r = run({"--all", "--retry", "2", path.string()});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 8);
    // One try each although --retry 2 would have allowed three.
    EXPECT_EQ(devices->tries(), (std::map<std::string, int>{{"sim-1", 1}, {"sim-2", 1}}));
    EXPECT_THAT(r.out, Not(HasSubstr("trying again")));
}

// People read which try failed and which one passed.
TEST_F(Line, TextTellsEachTry)
{
    make_fleet(2);
    fleet->board(1).set_faults(bootloader_fault({.fail_write_packet = 3}));
    const Outcome r = run({"--all", "--retry", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The total is the retries plus the first try, so --retry 2 reads "of 3".
    EXPECT_THAT(r.out, HasSubstr("[sim-2] Failed: Flash programming failed (try 1 of 3); trying again\n"));
    EXPECT_THAT(r.out, HasSubstr("[sim-2] Success: firmware updated. (try 2 of 3)\n"));
    EXPECT_THAT(r.out, HasSubstr("[sim-1] Success: firmware updated.\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Summary: 2 updated, 0 failed\n"));

    // One board alone is retried the same way; its one result ends a JSON run.
    make_fleet(1);
    fleet->board(0).set_faults(bootloader_fault({.fail_write_packet = 3}));
    const Outcome one = run({"--retry", "1", "--json"});
    EXPECT_EQ(one.status, 0) << one.err;
    const std::vector<json> events = json_lines(one.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const json& e) { return e.at("event") == "result"; }),
        1);
    // A run on one board has no summary after it, so the result is the last object here and not an
    // earlier one as with --all.
    EXPECT_EQ(events.back().at("event"), "result");
    EXPECT_EQ(events.back().at("try"), 2);
    EXPECT_EQ(devices->tries(), (std::map<std::string, int>{{"sim-1", 2}}));
}

// The summary's command, run as it stands, retries the failed boards only.
TEST_F(Line, SummaryEndsWithTheCommandThatRetriesTheFailedBoards)
{
    make_fleet(3);
    // Indexes 0 and 2 are sim-1 and sim-3, with a board that passes between them, so the command
    // has to pick out boards that aren't neighbours.
    fleet->board(0).set_faults(bootloader_fault({.corrupt_address = 0x1010}));
    fleet->board(2).set_faults(bootloader_fault({.corrupt_address = 0x1010}));
    const Outcome r = run({"--all", "--max-parallel", "2", "--json"});
    EXPECT_EQ(r.status, 7);
    const std::vector<json> events = json_lines(r.out);
    ASSERT_GE(events.size(), 2u);
    const json& summary = events[events.size() - 2];
    ASSERT_EQ(summary.at("event"), "summary");
    const std::vector<std::string> retry = summary.at("retry_arguments");
    // --all is gone and each failed board is named at the end, while the options on how to run,
    // such as --max-parallel with its value, stay in their order.
    EXPECT_EQ(retry, (std::vector<std::string>{"orv-update", "--max-parallel", "2", "--json", "--board",
                                               "sim-1", "--board", "sim-3"}));
    EXPECT_EQ(summary.at("retry_command"), "orv-update --max-parallel 2 --json --board sim-1 --board sim-3");

    // The faults would otherwise make the second run fail in the same way.
    fleet->board(0).set_faults({});
    fleet->board(2).set_faults({});
    const Outcome again = run(retry);
    EXPECT_EQ(again.status, 0) << again.err;
    // sim-1 and sim-3 were erased by both runs and sim-2 by the first only, so the retry left the
    // updated board alone.
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{2, 1, 2}));
    const std::vector<json> second = json_lines(again.out);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[second.size() - 2].at("retry_command"), nullptr) << "nothing failed";

    // --watch: the same, as a run on the boards that are there.
    make_fleet(3);
    fleet->board(1).set_faults(bootloader_fault({.corrupt_address = 0x1010}));
    const Outcome watch = run({"--watch", "--count", "3", "--retry", "1"});
    EXPECT_EQ(watch.status, 7);
    // --watch and --count 3 are dropped together with the count's value, and --retry 1 is kept.
    // sim-2 failed both of its tries but counts as one failed board.
    EXPECT_THAT(watch.out,
                ::testing::EndsWith("Summary: 2 updated, 1 failed\n"
                                    "Retry the failed boards: orv-update --retry 1 --board sim-2\n"));
}

// Never more boards at once than --max-parallel, every one of them updated.
TEST_F(Line, MaxParallelHoldsNoMoreBoardsAtOnce)
{
    make_fleet(8);
    const Outcome r = run({"--all", "--max-parallel", "3", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(erases(), std::vector<std::uint64_t>(8, 1));
    // How far the runs overlap depends on real threads here, so only bounds are checked. That the
    // limit is fully used is shown by the `MaxParallel` tests, where a `Gate` holds the jobs.
    EXPECT_LE(devices->most(), 3);
    EXPECT_GE(devices->most(), 1);
}

TEST_F(Line, BadLineOptionsAreUsageErrorsNamingTheOption)
{
    make_fleet(2);
    // Each option is tried with numbers out of range, and with empty text or a word where a number
    // belongs. The last two cases are about the choice of boards: an empty --board, and --board
    // together with --all.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--all", "--max-parallel", "0"}, "--max-parallel"},
        {{"--all", "--max-parallel", "65"}, "--max-parallel"},
        {{"--all", "--max-parallel", ""}, "--max-parallel"},
        {{"--all", "--max-parallel", "two"}, "--max-parallel"},
        {{"--all", "--retry", "11"}, "--retry"},
        {{"--all", "--retry", "-1"}, "--retry"},
        {{"--all", "--retry", ""}, "--retry"},
        {{"--board", "sim-1", "--board", ""}, "--board"},
        {{"--all", "--board", "sim-1"}, "--board"},
    };
    for (const auto& [args, option] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_THAT(r.err, HasSubstr(option));
    }
    // The options are refused before any board is touched, even where one valid board was named.
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{0, 0}));
}

// A --board given twice runs those boards as --all would; a file after a
// --board is the firmware, never another board.
TEST_F(Line, BoardGivenTwiceRunsThoseBoards)
{
    const std::filesystem::path dir = test::temp_folder("orv-line-test");
    const std::filesystem::path path = dir / "small.hex";
    std::ofstream(path, std::ios::binary) << test::make_hex(test::small_image());
    make_fleet(3);
    const Outcome one = run({"--board", "sim-2", path.string()});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_THAT(one.out, HasSubstr("Selected firmware file: small.hex"));
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{0, 1, 0}));

    // sim-1 is named twice and the file stands between the choices. The repeat must not run the
    // board again: the summary counts 2 boards, and sim-1 ends with one erase.
    const Outcome two = run({"--board", "sim-1", "--board", "sim-3", path.string(), "--board", "sim-1"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_THAT(two.out, HasSubstr("[sim-1] Selected firmware file: small.hex"));
    EXPECT_THAT(two.out, HasSubstr("[sim-3] Success: firmware updated.\n"));
    EXPECT_THAT(two.out, ::testing::EndsWith("Summary: 2 updated, 0 failed\n"));
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{1, 1, 1}));

    // sim-1 exists, but one unknown name refuses the whole choice, so sim-1 isn't updated either.
    const Outcome unknown = run({"--board", "sim-1", "--board", "9-9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("no board at the location or with the serial number 9-9"));
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{1, 1, 1})) << "no board of a refused choice is touched";
}

// Two boards that report one serial number: named as such, and never chosen
// between by that number.
TEST_F(Line, BoardsThatShareASerialNumberAreToldApart)
{
    sim::BoardConfig base;
    base.serial_number = "ORV7";
    make_fleet(3, base);
    // The fleet numbers its boards from the base, as sim-2's ORV7-2 shows. Giving sim-1 and sim-3
    // the plain number makes those two clash and leaves sim-2 unique.
    devices->serials = {{"sim-1", "ORV7"}, {"sim-3", "ORV7"}};

    const Outcome list = run({"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_THAT(list.out,
                HasSubstr("at sim-1  serial ORV7  (the same serial number as the board at sim-3)\n"));
    EXPECT_THAT(list.out, HasSubstr("at sim-2  serial ORV7-2\n"));
    EXPECT_THAT(list.out,
                HasSubstr("at sim-3  serial ORV7  (the same serial number as the board at sim-1)\n"));
    const std::vector<json> boards = json_lines(run({"--list", "--json"}).out);
    // Three boards and one closing object.
    ASSERT_EQ(boards.size(), 4u);
    EXPECT_EQ(boards[0].at("same_serial_number_as"), json::array({"sim-3"}));
    EXPECT_EQ(boards[1].at("same_serial_number_as"), json::array());

    const Outcome chosen = run({"--board", "ORV7"});
    EXPECT_EQ(chosen.status, 64);
    EXPECT_THAT(chosen.err,
                HasSubstr("the boards at sim-1 and sim-3 have the same serial number ORV7; choose "
                          "one with --board LOCATION"));
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{0, 0, 0}));
    // A serial number that only one board has still chooses it, and a location works even for a
    // board whose number is shared.
    EXPECT_EQ(run({"--board", "ORV7-2", "--quiet"}).status, 0);
    EXPECT_EQ(run({"--board", "sim-3", "--quiet"}).status, 0);
    EXPECT_EQ(erases(), (std::vector<std::uint64_t>{0, 1, 1}));

    fleet->board(2).set_faults(bootloader_fault({.corrupt_address = 0x1010}));
    const Outcome all = run({"--all"});
    EXPECT_EQ(all.status, 7);
    // The command names sim-3 by its location. Its serial number would be refused, as shown above,
    // so a command built from it couldn't be run.
    EXPECT_THAT(all.out, ::testing::EndsWith("Summary: 2 updated, 1 failed\n"
                                             "The boards at sim-1 and sim-3 share the serial number ORV7\n"
                                             "Retry the failed boards: orv-update --board sim-3\n"));
    const std::vector<json> events = json_lines(run({"--all", "--json"}).out);
    ASSERT_GE(events.size(), 2u);
    // Compared as parsed values, so spacing and the order of keys don't matter.
    EXPECT_EQ(events[events.size() - 2].at("shared_serial_numbers"),
              json::parse(R"([{"serial_number":"ORV7","boards":["sim-1","sim-3"]}])"));
}

TEST(ShellWords, QuotedOnlyWhereAShellWouldSplitOrExpand)
{
    // An empty word needs quotes or the shell would drop the argument. A single quote can't stand
    // inside single quotes, so the text is closed, an escaped quote added and the text opened
    // again: `it's.hex` becomes `'it'\''s.hex'`. A leading `~` or `=` is quoted because some
    // shells expand it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--board", "--board"},
        {"/srv/fw-1.2.hex", "/srv/fw-1.2.hex"},
        {"C:fw.hex", "C:fw.hex"},
        {"", "''"},
        {"my fw.hex", "'my fw.hex'"},
        {"it's.hex", "'it'\\''s.hex'"},
        {"$HOME", "'$HOME'"},
        {"*.hex", "'*.hex'"},
        {"a;b", "'a;b'"},
        {"~/fw.hex", "'~/fw.hex'"},
        {"=x", "'=x'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const auto& [word, quoted] : cases)
        EXPECT_EQ(shell_word(word), quoted) << word;
}

TEST(RetryArguments, DropTheChoiceOfBoardsAndNameTheFailedOnes)
{
    // Options that choose boards are dropped in both spellings, `--count 20` with its separate
    // value as well as `--count=20`, and so are boards named before. The failed boards go at the
    // end, or ahead of a "--", since anything after that would be read as a file.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"orv-update", "--all", "fw.hex"}, {"orv-update", "fw.hex", "--board", "1-1", "--board", "ORV9"}},
        {{"orv-update", "--watch", "--count", "20", "--json", "fw.hex"},
         {"orv-update", "--json", "fw.hex", "--board", "1-1", "--board", "ORV9"}},
        {{"orv-update", "--watch", "--count=20", "--retry=2", "fw.hex"},
         {"orv-update", "--retry=2", "fw.hex", "--board", "1-1", "--board", "ORV9"}},
        {{"orv-update", "--board", "1-1", "--board=1-2", "--quiet"},
         {"orv-update", "--quiet", "--board", "1-1", "--board", "ORV9"}},
        // After "--" a file named like an option stays a file.
        {{"orv-update", "--all", "--", "--all"},
         {"orv-update", "--board", "1-1", "--board", "ORV9", "--", "--all"}},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(retry_arguments(args, {"1-1", "ORV9"}), expected) << ::testing::PrintToString(args);
    }
    // The location is preferred, even when there is a serial number. The serial number is used
    // when no location is known.
    EXPECT_EQ(board_selector({"1-1", "1-1", "ORV9", 7}), "1-1");
    EXPECT_EQ(board_selector({"/dev/ttyACM0", std::nullopt, "ORV9", 7}), "ORV9");
}

}  // namespace
}  // namespace orv::cli
