// A failed update leaves the board somewhere a second update can pick it up
// from: the table's faults at chosen points, then a seeded soak.
#include "update/update_workflow.hpp"

#include "sim/sim_board.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using sim::BoardFaults;
using sim::BoardMode;
using sim::Faults;
using test::Recorder;
using ::testing::IsEmpty;

// The first log line a failed run must have written for each result.
std::string failure_prefix(UpdateResult result)
{
    switch (result) {
    case UpdateResult::NoDevice: return "";  // either of two lines, checked below
    case UpdateResult::BootloaderEntryFailed: return "Bootloader command failed.";
    case UpdateResult::BootloaderNotFound: return "Bootloader device did not appear.";
    case UpdateResult::HidOpenFailed:
    case UpdateResult::EraseFailed:
    case UpdateResult::ProgramFailed:
    case UpdateResult::VerifyFailed: return "Flash failed: ";
    default: return "?";
    }
}

// A faulted run followed by a clean one on the same board.
class Recovery {
public:
    explicit Recovery(bool start_in_bootloader = false)
        : board(clock, {.start_in_bootloader = start_in_bootloader}), devices(board),
          image(test::small_image()), hex(test::make_hex(image))
    {
    }

    UpdateResult faulted_run(const BoardFaults& faults)
    {
        board.set_faults(faults);
        Recorder recorder;
        const UpdateResult result =
            run_update(devices, hex.data(), hex.size(), &Recorder::on_progress, &Recorder::on_log, &recorder);
        logs = recorder.logs();
        return result;
    }

    // Checks the faulted run's log against its result.
    void expect_one_matching_log_line(UpdateResult result) const
    {
        if (result == UpdateResult::Ok) {
            for (const auto& line : logs) {
                EXPECT_EQ(line, "Firmware updated. The device may still be restarting.");
            }
            EXPECT_LE(logs.size(), 1u);
            return;
        }
        ASSERT_EQ(logs.size(), 1u);
        if (result == UpdateResult::NoDevice) {
            EXPECT_TRUE(logs[0] == "No ORV found." || logs[0] == "Could not open the ORV serial port.")
                << logs[0];
        } else {
            EXPECT_EQ(logs[0].rfind(failure_prefix(result), 0), 0u) << logs[0];
        }
    }

    // What a user does next: replug a board that has gone, wait for it, read
    // the message and press the button again.
    void recover_and_expect_success()
    {
        board.set_faults({});
        if (board.mode() == BoardMode::Off) {
            board.plug_in();
        }
        board.settle();
        clock.sleep_for(2s);
        const bool was_in_bootloader = board.mode() == BoardMode::Bootloader;
        devices.clear_calls();
        const std::uint64_t boots = board.application_boots();

        Recorder recorder;
        EXPECT_EQ(
            run_update(devices, hex.data(), hex.size(), &Recorder::on_progress, &Recorder::on_log, &recorder),
            UpdateResult::Ok);
        EXPECT_THAT(recorder.logs(), IsEmpty());
        const auto calls = devices.call_names();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], was_in_bootloader ? "hid_device_present -> yes" : "hid_device_present -> no");
        for (const auto& segment : image.segments) {
            if (test::in_program_memory(segment)) {
                EXPECT_EQ(board.bootloader().read_memory(segment.address, segment.data.size()), segment.data);
            }
        }
        EXPECT_THAT(board.bootloader().violations(), IsEmpty());
        EXPECT_EQ(board.mode(), BoardMode::Application);
        EXPECT_EQ(board.application_boots(), boots + 1);
    }

    sim::VirtualClock clock;
    sim::SimBoard board;
    sim::SimDevices devices;
    FirmwareImage image;
    std::string hex;
    std::vector<std::string> logs;
};

struct RecoveryCase {
    std::string name;
    BoardFaults faults;
    UpdateResult first_result;
};

BoardFaults with_bootloader(Faults faults)
{
    BoardFaults board;
    board.bootloader = faults;
    return board;
}

std::vector<RecoveryCase> recovery_cases()
{
    std::vector<RecoveryCase> cases = {
        {"SerialOpenFails", {.serial_open_fails = true}, UpdateResult::NoDevice},
        {"CommandWriteFails", {.command_write_fails = true}, UpdateResult::BootloaderEntryFailed},
        {"BootloaderNeverAppears", {.bootloader_never_appears = true}, UpdateResult::BootloaderNotFound},
        {"BootloaderWillNotOpen", {.bootloader_open_fails = true}, UpdateResult::BootloaderNotFound},
        {"StaysAwayAfterReset", {.stays_away_after_reset = true}, UpdateResult::Ok},
        {"ReadBackDiffers", with_bootloader({.corrupt_address = 0x2010}), UpdateResult::VerifyFailed},
        {"EraseOutlastsTheRead", with_bootloader({.erase_time = sim::Micros(6s)}), UpdateResult::EraseFailed},
    };
    // Packets and answers of small_image(), see update_test_support.hpp.
    const std::vector<UpdateResult> by_packet = {
        UpdateResult::HidOpenFailed,
        UpdateResult::EraseFailed,
        UpdateResult::EraseFailed,
        UpdateResult::ProgramFailed,
        UpdateResult::ProgramFailed,
        UpdateResult::ProgramFailed,
        UpdateResult::ProgramFailed,
        UpdateResult::ProgramFailed,
        UpdateResult::VerifyFailed,
        UpdateResult::VerifyFailed,
        UpdateResult::VerifyFailed,
        UpdateResult::Ok,  // a failed Reset write goes unnoticed
    };
    for (std::uint64_t packet = 0; packet < by_packet.size(); ++packet) {
        cases.push_back({"WriteFailsAtPacket" + std::to_string(packet),
                         with_bootloader({.fail_write_packet = packet}), by_packet[packet]});
        cases.push_back({"UnpluggedAtPacket" + std::to_string(packet),
                         with_bootloader({.unplug_at_packet = packet}), by_packet[packet]});
    }
    const std::vector<UpdateResult> by_answer = {UpdateResult::HidOpenFailed, UpdateResult::EraseFailed,
                                                 UpdateResult::VerifyFailed, UpdateResult::VerifyFailed,
                                                 UpdateResult::VerifyFailed};
    for (std::uint64_t answer = 0; answer < by_answer.size(); ++answer) {
        cases.push_back({"AnswerDropped" + std::to_string(answer), with_bootloader({.drop_answer = answer}),
                         by_answer[answer]});
    }
    return cases;
}

class RecoveryAfter : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryAfter, SecondRunSucceeds)
{
    const RecoveryCase& c = GetParam();
    Recovery r;
    const UpdateResult first = r.faulted_run(c.faults);
    EXPECT_EQ(first, c.first_result);
    r.expect_one_matching_log_line(first);
    r.recover_and_expect_success();
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryAfter, ::testing::ValuesIn(recovery_cases()),
                         [](const auto& info) { return info.param.name; });

// Random faults at random points, each run followed by a clean one.
TEST(RecoverySoak, RandomFaultsThenACleanRun)
{
    constexpr std::uint32_t kSeed = 0x5EED0001;
    constexpr int kRuns = 300;
    std::mt19937 rng(kSeed);
    const auto pick = [&rng](std::uint32_t below) {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng);
    };

    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", run " + std::to_string(run));
        Recovery r(/*start_in_bootloader=*/pick(4) == 0);
        BoardFaults faults;
        switch (pick(9)) {
        case 0: faults.serial_open_fails = true; break;
        case 1: faults.command_write_fails = true; break;
        case 2: faults.bootloader_never_appears = true; break;
        case 3: faults.bootloader_open_fails = true; break;
        case 4: faults.stays_away_after_reset = true; break;
        case 5: faults.bootloader.fail_write_packet = pick(13); break;
        case 6: faults.bootloader.drop_answer = pick(6); break;
        case 7: faults.bootloader.unplug_at_packet = pick(13); break;
        case 8: faults.bootloader.corrupt_address = 0x1000 + pick(0x1040); break;
        }
        const UpdateResult first = r.faulted_run(faults);
        ASSERT_GE(static_cast<int>(first), 0);
        ASSERT_LE(static_cast<int>(first), 8);
        r.expect_one_matching_log_line(first);
        r.recover_and_expect_success();
    }
}

}  // namespace
}  // namespace orv
