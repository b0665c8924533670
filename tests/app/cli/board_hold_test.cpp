// orv-update in-process against simulated boards behind a platform that
// claims boards and has nodes held by other programs: a busy board is refused
// at once with its own status and its name, and a run keeps its claim until
// its board is back in its application.
#include "app/cli/cli.hpp"
#include "app/cli/exit_status.hpp"
#include "bootloader/protocol.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "sim/clock.hpp"
#include "sim/sim_fleet.hpp"
#include "tests/support/forwarding_devices.hpp"
#include "tests/support/read_all.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A platform over the fleet: a board's claim is refused while another holds
// it (as another process's lock), and the nodes in `busy_nodes` are held by
// another program. What the runs do is written to `events`.
class ClaimingDevices final : public test::ForwardingDevices {
public:
    explicit ClaimingDevices(sim::SimFleet& fleet) : ForwardingDevices(fleet), fleet_(fleet) {}

    std::set<std::string> busy_nodes;

    HoldOutcome hold_board(const std::string& location) override
    {
        const std::lock_guard lock(mutex_);
        if (!claimed_.insert(location).second) return {nullptr, true, "process 4711"};
        events_.push_back("hold " + location);
        return {std::make_unique<Claim>(*this, location), false, {}};
    }
    std::vector<BoardClaim> board_claims() override
    {
        const std::lock_guard lock(mutex_);
        std::vector<BoardClaim> claims;
        for (const std::string& location : claimed_)
            claims.push_back({location, "process 4711"});
        return claims;
    }
    Opened<HidTransport> open_bootloader_node(const std::string& node) override
    {
        if (refuse(node)) return {nullptr, OpenFailure::Busy};
        return {inner_.open_bootloader(node), OpenFailure::Unavailable};
    }
    Opened<plot_engine::SerialPort::Impl> open_serial_node(const std::string& port_name) override
    {
        if (refuse(port_name)) return {nullptr, OpenFailure::Busy};
        return {inner_.open_serial_port(port_name), OpenFailure::Unavailable};
    }

    // Another run has the board at `location`.
    void claim_elsewhere(const std::string& location)
    {
        const std::lock_guard lock(mutex_);
        claimed_.insert(location);
    }
    std::vector<std::string> events()
    {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    class Claim final : public BoardHold {
    public:
        Claim(ClaimingDevices& devices, std::string location)
            : devices_(devices), location_(std::move(location))
        {
        }
        ~Claim() override
        {
            sim::SimBoard* board = devices_.fleet_.board_at(location_);
            const std::lock_guard lock(devices_.mutex_);
            devices_.claimed_.erase(location_);
            devices_.events_.push_back("release " + location_ + " "
                                       + (board != nullptr ? sim::mode_name(board->mode()) : "gone"));
        }

    private:
        ClaimingDevices& devices_;
        std::string location_;
    };

    bool refuse(const std::string& node)
    {
        const std::lock_guard lock(mutex_);
        events_.push_back("open " + node);
        return busy_nodes.count(node) != 0;
    }

    sim::SimFleet& fleet_;
    std::mutex mutex_;
    std::set<std::string> claimed_;
    std::vector<std::string> events_;
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(DeviceAccess& devices, std::vector<std::string> args)
{
    args.insert(args.begin(), "orv-update");
    CliContext context;
    context.devices = &devices;
    context.out = test::temp_file();
    context.err = test::temp_file();
    Outcome outcome;
    outcome.status = run_cli(args, context);
    outcome.out = test::read_all(context.out);
    outcome.err = test::read_all(context.err);
    std::fclose(context.out);
    std::fclose(context.err);
    return outcome;
}

std::uint64_t erases(sim::SimFleet& fleet, std::size_t board)
{
    return fleet.board(board).bootloader().command_count(BootloaderCommand::Erase);
}

class BoardHold : public ::testing::Test {
protected:
    BoardHold() { base.serial_number = "ORV7"; }
    ~BoardHold() override
    {
        std::remove(firmware_file().c_str());
        std::remove(read_file().c_str());
    }

    static std::string firmware_file()
    {
        const std::string path = scratch("bundled.hex");
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            const std::string_view text = bundled_firmware();
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        return path;
    }
    static std::string read_file() { return scratch("read.hex"); }
    // Of this test alone: the tests may run at once, each in a process of its own.
    static std::string scratch(const char* name)
    {
        return ::testing::TempDir() + "orv-hold-"
               + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
    }

    sim::VirtualClock clock;
    sim::BoardConfig base;
};

// Every operation on a board that another run has claimed stops before the
// board is touched, naming the board and the run that has it.
TEST_F(BoardHold, ClaimedBoardIsRefusedAtOnceNamingIt)
{
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"--json"},
        {"--verify", firmware_file(), "--quiet"},
        {"--read", read_file()},
    };
    sim::SimFleet fleet(clock, 1, base);
    ClaimingDevices devices(fleet);
    devices.claim_elsewhere("sim-1");
    const std::string line =
        "orv-update: the board at sim-1 (serial ORV7) is busy: another orv-update (process 4711) is using it";
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.empty() ? "update" : args[0]);
        const Outcome r = run(devices, args);
        EXPECT_EQ(r.status, static_cast<int>(ExitStatus::Busy)) << r.err;
        EXPECT_EQ(r.err, line + "\n");
        EXPECT_THAT(r.out, Not(HasSubstr("No ORV")));
        if (!args.empty() && args[0] == "--json") {
            ASSERT_FALSE(r.out.empty());
            const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
            const auto result = nlohmann::json::parse(last);
            EXPECT_EQ(result.at("event"), "result");
            EXPECT_EQ(result.at("code"), 75);
            EXPECT_EQ(result.at("name"), "Busy");
            EXPECT_EQ(result.at("text"), line);
        }
    }
    EXPECT_EQ(devices.events(), std::vector<std::string>{});
    EXPECT_EQ(fleet.board(0).mode(), sim::BoardMode::Application);
    EXPECT_EQ(erases(fleet, 0), 0u);
}

// --all: the claimed board fails as busy, the others are updated.
TEST_F(BoardHold, OtherBoardsAreUpdatedBesideAClaimedOne)
{
    sim::SimFleet fleet(clock, 2, base);
    ClaimingDevices devices(fleet);
    devices.claim_elsewhere("sim-2");
    const Outcome r = run(devices, {"--all"});
    EXPECT_EQ(r.status, 75);
    EXPECT_THAT(r.err, HasSubstr("the board at sim-2 (serial ORV7-2) is busy"));
    EXPECT_THAT(r.out, HasSubstr("[sim-1] Success: firmware updated.\n"));
    EXPECT_THAT(r.out, HasSubstr("Summary: 1 updated, 1 failed\n"));
    EXPECT_EQ(erases(fleet, 0), 1u);
    EXPECT_EQ(erases(fleet, 1), 0u);
}

// A node another program holds is busy, not absent: the run ends at once
// (not after the bootloader's ten seconds of attempts) with the node's name.
TEST_F(BoardHold, BusyNodeIsNamedAndNotTakenForAMissingBoard)
{
    struct Case {
        const char* name;
        bool start_in_bootloader;
        const char* busy_node;
        sim::BoardMode left_in;
    };
    const Case cases[] = {
        {"serial port", false, "COM5", sim::BoardMode::Application},
        {"bootloader after BL", false, "sim-hid0", sim::BoardMode::Bootloader},
        {"bootloader already there", true, "sim-hid0", sim::BoardMode::Bootloader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BoardConfig config = base;
        config.start_in_bootloader = c.start_in_bootloader;
        sim::SimFleet fleet(clock, 1, config);
        ClaimingDevices devices(fleet);
        devices.busy_nodes = {c.busy_node};
        const auto start = clock.now();
        const Outcome r = run(devices, {});
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err, std::string("orv-update: the board at sim-1 (serial ORV7) is busy: ") + c.busy_node
                             + " is in use by another program\n");
        EXPECT_THAT(r.out, Not(HasSubstr("No ORV")));
        EXPECT_THAT(r.out, Not(HasSubstr("Could not open")));
        EXPECT_THAT(r.out, Not(HasSubstr("did not appear")));
        EXPECT_LT(clock.now() - start, std::chrono::seconds(3));
        fleet.board(0).settle();
        EXPECT_EQ(fleet.board(0).mode(), c.left_in);
        EXPECT_EQ(erases(fleet, 0), 0u);
        // The claim is given back: the next run, with the node free, updates.
        devices.busy_nodes.clear();
        EXPECT_EQ(run(devices, {"--quiet"}).status, 0);
        EXPECT_EQ(erases(fleet, 0), 1u);
    }
}

// A board sent into its bootloader (or reset) by another run is on no bus
// for a moment: it is busy, not absent. One that nobody has claimed is
// absent as before.
TEST_F(BoardHold, ClaimedBoardBetweenItsModesIsBusyNotAbsent)
{
    base.bootloader_delay = std::chrono::seconds(5);
    const auto leave_the_bus = [](sim::SimBoard& board) {
        auto port = board.open_serial();
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->write_line("BL"));
        port.reset();
        ASSERT_EQ(board.mode(), sim::BoardMode::EnteringBootloader);
    };
    const std::string busy =
        "orv-update: the board at sim-1 is busy: another orv-update (process 4711) is using it\n";
    {
        sim::SimFleet fleet(clock, 1, base);
        ClaimingDevices devices(fleet);
        leave_the_bus(fleet.board(0));
        devices.claim_elsewhere("sim-1");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"--board", "sim-1"}, {"--all"}}) {
            SCOPED_TRACE(args.empty() ? "one" : args[0]);
            const Outcome r = run(devices, args);
            EXPECT_EQ(r.status, 75);
            EXPECT_EQ(r.err, busy);
            EXPECT_THAT(r.out, Not(HasSubstr("No ORV")));
        }
    }
    {
        sim::SimFleet fleet(clock, 1, base);
        ClaimingDevices devices(fleet);
        leave_the_bus(fleet.board(0));
        const Outcome r = run(devices, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("No ORV found."));
    }
    {
        // Beside an attached board it is one of two, to be chosen among.
        sim::SimFleet fleet(clock, 2, base);
        ClaimingDevices devices(fleet);
        leave_the_bus(fleet.board(1));
        devices.claim_elsewhere("sim-2");
        const Outcome r = run(devices, {});
        EXPECT_EQ(r.status, 64);
        EXPECT_THAT(r.err, HasSubstr("2 boards are attached"));
        EXPECT_THAT(r.err, HasSubstr("  application  COM5  at sim-1  serial ORV7\n"
                                     "  busy  at sim-2  (another orv-update, process 4711)\n"));
        EXPECT_EQ(erases(fleet, 0), 0u);
    }
}

// The claim comes before the first node is opened and goes only once the
// board is back in its application: from "BL" through the bootloader to the
// restart no other run can get in.
TEST_F(BoardHold, ClaimSpansTheWholeRun)
{
    const std::vector<std::vector<std::string>> commands = {{}, {"--read", read_file()}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.empty() ? "update" : args[0]);
        sim::SimFleet fleet(clock, 1, base);
        ClaimingDevices devices(fleet);
        const Outcome r = run(devices, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> events = devices.events();
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events.front(), "hold sim-1");
        EXPECT_EQ(events[1], "open COM5");
        EXPECT_THAT(events, ::testing::Contains("open sim-hid0"));
        EXPECT_EQ(events.back(), "release sim-1 Application");
        EXPECT_EQ(std::count(events.begin(), events.end(), "hold sim-1"), 1);
    }
}

}  // namespace
}  // namespace orv::cli
