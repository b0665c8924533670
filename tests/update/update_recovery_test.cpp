// A failed update leaves the board somewhere a second update can pick it up
// from: the table's faults at chosen points, then a seeded soak.
#include "update/update_workflow.hpp"

#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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
    // The result picks the prefix that expect_one_matching_log_line looks for. The empty string
    // for NoDevice would match any line, so the caller handles that result itself. The four
    // flashing results share one prefix, so the log alone does not tell their stages apart.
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

// An image with its HEX text, and what program memory holds once the image
// has been written: its bytes (odd segments with their fill byte, later
// segments over earlier ones) wherever program memory lies, 0xFF elsewhere.
struct Firmware {
    // The body reads image, not parsed, because parsed has already been moved from by then.
    Firmware(FirmwareImage parsed, std::string text) : image(std::move(parsed)), hex(std::move(text))
    {
        for (const MemoryRegion& region : sim::default_memory_map()) {
            if (region.type == 1) {
                memory.push_back({region, std::vector<std::uint8_t>(region.length, 0xFF)});
            }
        }
        for (const FirmwareSegment& segment : image.segments) {
            // Padding works on a copy, so image keeps its real length. The 33 bytes at 0x2000 of
            // small_image() become 34, with 0xFF expected at 0x2021.
            std::vector<std::uint8_t> even = segment.data;
            if (even.size() % 2 != 0) {
                even.push_back(0xFF);
            }
            for (std::size_t i = 0; i < even.size(); ++i) {
                // The sum is taken in 64 bits so that a segment near the top of the 32-bit address
                // range cannot wrap round to low addresses.
                const std::uint64_t address = std::uint64_t{segment.address} + i;
                for (auto& [region, bytes] : memory) {
                    // Bytes that fall in none of the kept regions are dropped here, so they never
                    // take part in the comparison.
                    if (address >= region.address
                        && address < std::uint64_t{region.address} + region.length) {
                        bytes[address - region.address] = even[i];
                    }
                }
            }
        }
    }

    static Firmware small()
    {
        // The HEX text has to be made before the image is moved into the result.
        FirmwareImage image = test::small_image();
        std::string hex = test::make_hex(image);
        return {std::move(image), std::move(hex)};
    }

    static Firmware bundled()
    {
        // The image is parsed from the same text that is handed to the update, so expected memory
        // and input cannot drift apart.
        const std::string_view text = bundled_firmware();
        return {parse_intel_hex(text.data(), text.size()), std::string(text)};
    }

    FirmwareImage image;
    std::string hex;
    // Each region is paired with exactly region.length bytes, indexed by address minus
    // region.address.
    std::vector<std::pair<MemoryRegion, std::vector<std::uint8_t>>> memory;
};

// A faulted run followed by a clean one on the same board.
class Recovery {
public:
    // The firmware is held by reference, not copied, so it must outlive this object. The default
    // argument meets this because small_firmware() returns a function-local static.
    explicit Recovery(bool start_in_bootloader = false, const Firmware& firmware = small_firmware())
        : board(clock, {.start_in_bootloader = start_in_bootloader}), devices(board), firmware(firmware),
          image(firmware.image), hex(firmware.hex)
    {
    }

    static const Firmware& small_firmware()
    {
        static const Firmware small = Firmware::small();
        return small;
    }

    // Every byte of program memory, compared with what the image leaves there.
    void expect_program_memory_holds_the_image()
    {
        for (const auto& [region, bytes] : firmware.memory) {
            const std::vector<std::uint8_t> actual =
                board.bootloader().read_memory(region.address, region.length);
            // This form of mismatch takes no end for the second range, so bytes must be at least
            // as long as actual. The differs iterator gives the offset of the first wrong byte:
            // offset 0x10 in a region at 0x1000 is reported as 0x1010. Only one difference per
            // region is shown.
            const auto [differs, expected] = std::mismatch(actual.begin(), actual.end(), bytes.begin());
            EXPECT_EQ(differs, actual.end()) << "program memory differs from the image first at 0x"
                                             << std::hex << region.address + (differs - actual.begin());
        }
    }

    UpdateResult faulted_run(const BoardFaults& faults)
    {
        // Faults stay set on the board after the run until recover_and_expect_success() clears
        // them. The run's log lines replace those of any earlier run in logs, where
        // expect_one_matching_log_line() reads them.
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
        // A successful run may be silent or write this one line.
        if (result == UpdateResult::Ok) {
            for (const auto& line : logs) {
                EXPECT_EQ(line, "Firmware updated. The device may still be restarting.");
            }
            EXPECT_LE(logs.size(), 1u);
            return;
        }
        // The assertion guards logs[0] below. It leaves only this function, so the calling test
        // carries on.
        ASSERT_EQ(logs.size(), 1u);
        if (result == UpdateResult::NoDevice) {
            EXPECT_TRUE(logs[0] == "No ORV found." || logs[0] == "Could not open the ORV serial port.")
                << logs[0];
        } else {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // starts-with test.
            EXPECT_EQ(logs[0].rfind(failure_prefix(result), 0), 0u) << logs[0];
        }
    }

    // What a user does next: replug a board that has gone, wait for it, read
    // the message and press the button again.
    void recover_and_expect_success()
    {
        // Faults are cleared before the board is plugged in or settles, so neither step runs under
        // the faults of the first run.
        board.set_faults({});
        if (board.mode() == BoardMode::Off) {
            board.plug_in();
        }
        board.settle();
        clock.sleep_for(2s);
        // The mode and the boot count are read after the wait, because plugging in and settling
        // may change both. The wait runs on the virtual clock. Clearing the calls makes calls[0]
        // below the first call of the second run.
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
        // The update must begin by looking for a bootloader that is already there. This is what
        // lets it pick up a board that the first run left in bootloader mode.
        EXPECT_EQ(calls[0], was_in_bootloader ? "hid_device_present -> yes" : "hid_device_present -> no");
        expect_program_memory_holds_the_image();
        EXPECT_THAT(board.bootloader().violations(), IsEmpty());
        EXPECT_EQ(board.mode(), BoardMode::Application);
        // Exactly one application start may follow from the second run; starts during the replug
        // were counted before it.
        EXPECT_EQ(board.application_boots(), boots + 1);
    }

    // The order of these three members matters: the board is built from the clock and the devices
    // from the board, and they are destroyed in reverse.
    sim::VirtualClock clock;
    sim::SimBoard board;
    sim::SimDevices devices;
    const Firmware& firmware;
    const FirmwareImage& image;
    const std::string& hex;
    std::vector<std::string> logs;
};

struct RecoveryCase {
    // This becomes part of the test name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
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
    // These faults need no packet or answer number. A bootloader that will not open counts as not
    // found, and a board that stays away after the reset still counts as updated. Address 0x2010
    // lies inside the second segment, so the read-back covers it.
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
    // The index is the packet number, so by_packet must change whenever small_image() or the
    // packet order does. Packet 2, the query after the erase, still counts as an erase failure,
    // and packet 5, a ProgramComplete, as a program failure. Each entry gives two cases, one for a
    // failed write and one for an unplugged board.
    for (std::uint64_t packet = 0; packet < by_packet.size(); ++packet) {
        cases.push_back({"WriteFailsAtPacket" + std::to_string(packet),
                         with_bootloader({.fail_write_packet = packet}), by_packet[packet]});
        cases.push_back({"UnpluggedAtPacket" + std::to_string(packet),
                         with_bootloader({.unplug_at_packet = packet}), by_packet[packet]});
    }
    const std::vector<UpdateResult> by_answer = {UpdateResult::HidOpenFailed, UpdateResult::EraseFailed,
                                                 UpdateResult::VerifyFailed, UpdateResult::VerifyFailed,
                                                 UpdateResult::VerifyFailed};
    // Answer 0 belongs to the first query, answer 1 to the query after the erase, and 2 to 4 to
    // the read-back, which is why the results differ.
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

// Packets and answers of a clean update of the image on a fresh board: the
// ranges over which the soak places its faults.
struct Traffic {
    std::uint64_t packets = 0;
    std::uint64_t answers = 0;
};

Traffic clean_traffic(const Firmware& firmware)
{
    // An empty fault set makes this a plain update. For small_image() it should count 12 packets
    // and 5 answers.
    Recovery r(false, firmware);
    EXPECT_EQ(r.faulted_run({}), UpdateResult::Ok);
    return {r.board.bootloader().packets_received(), r.board.bootloader().answers_sent()};
}

// One to three faults at once, at random points of the whole update.
BoardFaults random_faults(std::mt19937& rng, const Firmware& firmware, const Traffic& traffic)
{
    // The distribution includes both ends, hence below - 1. The argument must not be 0, since the
    // subtraction would wrap to the largest value.
    const auto pick = [&rng](std::uint64_t below) {
        return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(rng);
    };
    BoardFaults faults;
    const std::uint64_t count = 1 + pick(3);
    // The same case can be drawn twice. A repeated flag changes nothing and a repeated number
    // overwrites the earlier one, so fewer distinct faults than count may result.
    for (std::uint64_t i = 0; i < count; ++i) {
        switch (pick(10)) {
        case 0: faults.serial_open_fails = true; break;
        case 1: faults.command_write_fails = true; break;
        case 2: faults.bootloader_never_appears = true; break;
        case 3: faults.bootloader_open_fails = true; break;
        case 4: faults.stays_away_after_reset = true; break;
        // The extra 1 lets the index fall just past the last packet of a clean update: with 12
        // packets the range is 0 to 12, and packet 12 comes after the Reset.
        case 5: faults.bootloader.fail_write_packet = pick(traffic.packets + 1); break;
        case 6: faults.bootloader.drop_answer = pick(traffic.answers + 1); break;
        case 7: faults.bootloader.unplug_at_packet = pick(traffic.packets + 1); break;
        case 8: {
            // The address can be one past the segment's data. For the 33 bytes at 0x2000 that is
            // 0x2021, the fill byte.
            const FirmwareSegment& segment = firmware.image.segments[pick(firmware.image.segments.size())];
            faults.bootloader.corrupt_address =
                segment.address + static_cast<std::uint32_t>(pick(segment.data.size() + 1));
            break;
        }
        // The range of 0 to 8000 ms reaches past the 6 s that the table uses to outlast the read.
        case 9: faults.bootloader.erase_time = sim::Micros(std::chrono::milliseconds(pick(8001))); break;
        }
    }
    return faults;
}

struct SoakCase {
    const char* name;
    // A function pointer delays building or parsing the image until the test runs, rather than
    // doing it while the cases are listed.
    Firmware (*firmware)();
    int runs_per_seed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SoakCase. Without it, failures would show the struct as raw bytes.
void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class RecoverySoak : public ::testing::TestWithParam<SoakCase> {};

// Random faults at random points. A run that reports success has written the
// image exactly; after any other run the next clean one restores it.
TEST_P(RecoverySoak, SuccessMeansTheImageAndEveryFailureIsRecovered)
{
    // This lives for the whole test because every Recovery below refers to it.
    const Firmware firmware = GetParam().firmware();
    const Traffic traffic = clean_traffic(firmware);
    ASSERT_GT(traffic.packets, 4u);

    for (const std::uint32_t seed : {0x5EED0001u, 0x5EED0002u, 0x5EED0003u}) {
        // The generator carries on from run to run, so repeating a failed run means replaying its
        // seed from run 0. Once anything has failed, HasFailure() also keeps the remaining seeds
        // from starting a run.
        std::mt19937 rng(seed);
        for (int run = 0; run < GetParam().runs_per_seed && !HasFailure(); ++run) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run));
            // About one run in four starts in the bootloader. This draw is a statement of its own
            // before random_faults(), which fixes the order in which random numbers are used.
            Recovery r(/*start_in_bootloader=*/rng() % 4 == 0, firmware);
            const UpdateResult first = r.faulted_run(random_faults(rng, firmware, traffic));
            ASSERT_GE(static_cast<int>(first), 0);
            ASSERT_LE(static_cast<int>(first), 8);
            r.expect_one_matching_log_line(first);
            // Memory must be checked before the recovery run, which writes the image again and
            // would hide a wrong byte.
            if (first == UpdateResult::Ok) {
                r.expect_program_memory_holds_the_image();
            }
            r.recover_and_expect_success();
        }
    }
}

// With three seeds this makes 450 runs of the small image and 120 of the bundled one.
INSTANTIATE_TEST_SUITE_P(Images, RecoverySoak,
                         ::testing::Values(SoakCase{"SmallImage", &Firmware::small, 150},
                                           SoakCase{"BundledFirmware", &Firmware::bundled, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
