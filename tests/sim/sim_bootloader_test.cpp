/*
 * Drives the simulated bootloader through its HID transport and checks answers, memory, recorded
 * violations and elapsed virtual time. Reports are built with the protocol's packet helpers, or
 * byte by byte where a packet must be malformed, then written to the link that open() returns.
 * Memory is inspected through read_memory(), which bypasses the packet path and so leaves the
 * packet and answer counters alone. Time comes from a VirtualClock that writes and reads move
 * forward, so waits of seconds cost no real time and exact instants can be compared. Packet and
 * answer numbers in faults and violation messages count from zero.
 */
#include "sim/sim_bootloader.hpp"

#include "bootloader/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace orv::sim {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Longer than the default 1500 ms erase but shorter than the 6000 ms set in
// SlowEraseOutlastsTheReadTimeout, so a single read spans the first and gives up during the
// second.
constexpr std::uint32_t kTimeoutMs = 5000;

HidReport command(BootloaderCommand code) { return make_command_packet(code); }

HidReport program(std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    return make_program_packet(address, data);
}

// A packet with arbitrary bytes: {offset, value} pairs over an all-zero report.
HidReport raw(std::uint8_t code, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {})
{
    // The braces zero the report, so a byte not listed passes the device's must-be-0 checks and
    // only the listed ones can offend.
    HidReport packet{};
    packet[0] = code;
    for (const auto& [offset, value] : bytes) {
        packet[offset] = value;
    }
    return packet;
}

// Data sits at the end of a report, so a 4-byte answer is its last four bytes. The size must not
// exceed the report's length, or the start iterator would fall before the array.
std::vector<std::uint8_t> tail(const HidReport& report, std::size_t size)
{
    return {report.end() - static_cast<std::ptrdiff_t>(size), report.end()};
}

// Copies of the three memory kinds, compared member by member, so one equality check shows that a
// packet changed nothing in them.
struct MemorySnapshot {
    std::vector<std::uint8_t> program, eeprom, config;
    bool operator==(const MemorySnapshot&) const = default;
};

MemorySnapshot snapshot(const SimBootloader& sim)
{
    // These ranges fit the default map only: program memory 0x1000 to 0x1FFFF, 256 EEPROM bytes
    // and 14 configuration bytes. Tests with their own regions read memory directly instead.
    return {sim.read_memory(0x1000, 0x1F000), sim.read_memory(0xF00000, 256), sim.read_memory(0x300000, 14)};
}

// Gives each test a fresh clock, device and open link. Faults are set by the test itself, before
// the packets they count.
class SimBootloaderTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with the
    // failure recorded.
    void send(const HidReport& packet) { ASSERT_TRUE(link->write_report(packet)); }

    // Uses EXPECT because ASSERT needs a function returning void. An empty result means that no
    // answer came within the time-out.
    std::optional<HidReport> exchange(const HidReport& packet)
    {
        EXPECT_TRUE(link->write_report(packet));
        return link->read_report(kTimeoutMs);
    }

    // The order of these members matters: the device is built on the clock and the link comes from
    // the device, and destruction runs the other way round.
    VirtualClock clock;
    SimBootloader sim{clock};
    std::unique_ptr<HidTransport> link = sim.open();
};

// ---------------------------------------------------------------- query

TEST(SimQuery, ResponseDecodesToTheConfiguredMap)
{
    // The maps run from no region to six, the most a response can hold, and the last one mixes
    // types and leaves its addresses unsorted to show that the order is kept.
    const std::vector<std::vector<MemoryRegion>> maps = {
        default_memory_map(),
        {},
        {{1, 0x0, 0x8000}},
        {{1, 0x800, 0x7800},
         {2, 0xF00000, 0x400},
         {3, 0x300000, 16},
         {1, 0x10000, 0x10000},
         {2, 0xF10000, 0x10},
         {3, 0x200000, 8}},
    };
    for (const auto& map : maps) {
        SCOPED_TRACE(map.size());
        VirtualClock clock;
        SimBootloader sim(clock, {.family = 0x07, .regions = map});
        auto link = sim.open();
        ASSERT_TRUE(link->write_report(make_command_packet(BootloaderCommand::Query)));
        const auto response = link->read_report(kTimeoutMs);
        ASSERT_TRUE(response);

        // The family is read from the raw report because the decoded result compared below holds
        // only regions.
        EXPECT_EQ((*response)[2], 0x07);
        const auto decoded = parse_query_response(*response);
        ASSERT_EQ(decoded.size(), map.size());
        for (std::size_t i = 0; i < map.size(); ++i) {
            EXPECT_EQ(decoded[i].type, map[i].type) << i;
            EXPECT_EQ(decoded[i].address, map[i].address) << i;
            EXPECT_EQ(decoded[i].length, map[i].length) << i;
        }
        // A list with room to spare ends with 0xFF where the next record's type would stand. For
        // the empty map that is kQueryRegionOffset itself; a full map has no place left for it.
        if (map.size() < kMaxRegions) {
            EXPECT_EQ((*response)[kQueryRegionOffset + kRegionRecordSize * map.size()], 0xFF);
        }
        EXPECT_THAT(sim.violations(), IsEmpty());
    }
}

TEST(SimConfigCheck, RejectsMapsNoQueryResponseCanCarry)
{
    // Each map breaks one rule, mostly by the smallest step. 0xFFFFFF00 + 0x101 ends one byte past
    // 4 GiB, and the second overlapping region starts at 0x10FF, the last byte of the first. The
    // seven one-byte regions touch without overlapping, so only their number is wrong.
    const std::vector<std::pair<const char*, std::vector<MemoryRegion>>> maps = {
        {"seven regions", {{1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}}},
        {"type 0", {{0, 0x1000, 16}}},
        {"type 4", {{4, 0x1000, 16}}},
        {"empty", {{1, 0x1000, 0}}},
        {"past 4 GiB", {{1, 0xFFFFFF00, 0x101}}},
        {"overlap", {{1, 0x1000, 0x100}, {2, 0x10FF, 0x10}}},
    };
    VirtualClock clock;
    for (const auto& [name, map] : maps) {
        SCOPED_TRACE(name);
        EXPECT_THROW(SimBootloader(clock, {.regions = map}), std::invalid_argument);
    }
}

TEST_F(SimBootloaderTest, QueryIsAnsweredOneFrameAfterItArrives)
{
    // The write costs one 1 ms frame and the answer another. The later read starts at 2 ms and
    // gives up 300 ms on, at 302 ms.
    send(command(BootloaderCommand::Query));
    EXPECT_EQ(clock.now(), milliseconds(1));
    ASSERT_TRUE(link->read_report(kTimeoutMs));
    EXPECT_EQ(clock.now(), milliseconds(2));
    // Nothing else is pending: a read waits out its whole time-out.
    EXPECT_FALSE(link->read_report(300));
    EXPECT_EQ(clock.now(), milliseconds(302));
}

TEST(SimTiming, EveryReportCostsTheConfiguredFrame)
{
    VirtualClock clock;
    SimBootloader sim(clock, {.frame_time = std::chrono::microseconds(125)});
    auto link = sim.open();
    ASSERT_TRUE(link->write_report(make_program_packet(0x1000, std::vector<std::uint8_t>(56, 0))));
    ASSERT_TRUE(link->write_report(make_get_data_packet(0x1000, 56)));
    // The clock counts microseconds: two writes of 125 each make 250, and the answer's frame
    // brings it to 375.
    EXPECT_EQ(clock.now().count(), 250);
    ASSERT_TRUE(link->read_report(kTimeoutMs));
    EXPECT_EQ(clock.now().count(), 375);
    EXPECT_EQ(sim.packets_received(), 2u);
    EXPECT_EQ(sim.command_count(BootloaderCommand::Program), 1u);
    EXPECT_EQ(sim.command_count(BootloaderCommand::GetData), 1u);
    EXPECT_EQ(sim.command_count(BootloaderCommand::Query), 0u);
    EXPECT_EQ(sim.answers_sent(), 1u);
}

// ---------------------------------------------------------------- erase

TEST_F(SimBootloaderTest, EraseClearsProgramMemoryOnly)
{
    const MemorySnapshot before = snapshot(sim);
    // No byte of the fresh program memory is 0xFF, so a byte that the erase skipped would show up
    // in the comparison below.
    EXPECT_EQ(std::count(before.program.begin(), before.program.end(), 0xFF), 0);

    send(command(BootloaderCommand::Erase));
    const MemorySnapshot after = snapshot(sim);
    EXPECT_EQ(after.program, std::vector<std::uint8_t>(0x1F000, 0xFF));
    EXPECT_EQ(after.eeprom, before.eeprom);
    EXPECT_EQ(after.config, before.config);
    EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(SimBootloaderTest, QueryAfterEraseIsAnsweredWhenTheEraseHasFinished)
{
    send(command(BootloaderCommand::Erase));  // arrives at 1 ms, busy until 1501 ms
    send(command(BootloaderCommand::Query));  // arrives at 2 ms, waits for the erase
    EXPECT_EQ(clock.now(), milliseconds(2));

    // This read runs from 2 ms to 1002 ms, while the erase is still busy. Giving up does not lose
    // the answer: the next read gets it at 1502 ms, one frame after the erase ends.
    EXPECT_FALSE(link->read_report(1000));
    EXPECT_EQ(clock.now(), milliseconds(1002));
    ASSERT_TRUE(link->read_report(kTimeoutMs));
    EXPECT_EQ(clock.now(), milliseconds(1502));

    // Later commands no longer wait.
    ASSERT_TRUE(exchange(command(BootloaderCommand::Query)));
    EXPECT_EQ(clock.now(), milliseconds(1504));
}

// ---------------------------------------------------------------- program and get-data

TEST_F(SimBootloaderTest, ProgramClearsBitsOnly)
{
    // Programming without an erase ANDs the new data into the old, as flash can only turn ones
    // into zeros.
    const auto old = sim.read_memory(0x1100, 56);
    send(program(0x1100, std::vector<std::uint8_t>(56, 0x5A)));
    const auto programmed = sim.read_memory(0x1100, 56);
    for (std::size_t i = 0; i < 56; ++i) {
        EXPECT_EQ(programmed[i], old[i] & 0x5A) << i;
    }

    // After the erase the bytes are 0xFF, so the first write leaves 0xF0 and the second 0xF0 &
    // 0x3C = 0x30. The byte at 0x1038, just past the 56 written, must stay erased.
    send(command(BootloaderCommand::Erase));
    send(program(0x1000, std::vector<std::uint8_t>(56, 0xF0)));
    send(program(0x1000, std::vector<std::uint8_t>(56, 0x3C)));
    EXPECT_EQ(sim.read_memory(0x1000, 56), std::vector<std::uint8_t>(56, 0x30));
    EXPECT_EQ(sim.read_memory(0x1038, 1), std::vector<std::uint8_t>{0xFF});
    EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(SimBootloaderTest, ShortProgramTakesEffectWithProgramComplete)
{
    send(command(BootloaderCommand::Erase));
    const std::vector<std::uint8_t> data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    send(program(0x1FFFA, data));  // the last six bytes of program memory
    // A Program of fewer than 56 bytes is held back, so memory still reads as erased until
    // ProgramComplete commits it. A full 56-byte packet takes effect at once.
    EXPECT_EQ(sim.read_memory(0x1FFFA, 6), std::vector<std::uint8_t>(6, 0xFF));
    send(command(BootloaderCommand::ProgramComplete));
    EXPECT_EQ(sim.read_memory(0x1FFFA, 6), data);
    // A ProgramComplete with nothing to commit is harmless.
    send(command(BootloaderCommand::ProgramComplete));
    EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(SimBootloaderTest, ProgramWritesOtherMemoryKindsAsGiven)
{
    // EEPROM needs no erase first: the bytes replace the old contents instead of being ANDed with
    // them.
    send(program(0xF00010, std::vector<std::uint8_t>(56, 0xA5)));
    EXPECT_EQ(sim.read_memory(0xF00010, 56), std::vector<std::uint8_t>(56, 0xA5));
    EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(SimBootloaderTest, GetDataAnswersRightAligned)
{
    struct Case {
        std::uint32_t address;
        std::uint8_t size;
    };
    // The sizes include both limits, 1 and 56. 0x1FFC8 + 56 and 0xF000C8 + 56 end exactly at the
    // end of their regions, and the last case reads the whole 14-byte configuration area.
    for (const Case c : {Case{0x1000, 1}, Case{0x1234, 10}, Case{0x2001, 55}, Case{0x1FFC8, 56},
                         Case{0xF000C8, 56}, Case{0x300000, 14}}) {
        SCOPED_TRACE(c.address);
        const auto response = exchange(make_get_data_packet(c.address, c.size));
        ASSERT_TRUE(response);
        EXPECT_EQ(tail(*response, c.size), sim.read_memory(c.address, c.size));
    }
    EXPECT_EQ(sim.answers_sent(), 6u);
    EXPECT_THAT(sim.violations(), IsEmpty());
}

// ---------------------------------------------------------------- strictness

TEST(SimStrictness, EachViolationIsRecordedAndIgnored)
{
    // Ten data bytes fill 54 to 63, so byte 53 is the last one that must be zero.
    auto misaligned = make_program_packet(0x1000, std::vector<std::uint8_t>(10, 0x11));
    misaligned[63 - 10] = 0x01;
    // With 56 bytes the data fills 8 to 63, which leaves byte 6, after the address and size, as
    // one that must still be zero.
    auto misaligned_first = make_program_packet(0x1000, std::vector<std::uint8_t>(56, 0x11));
    misaligned_first[6] = 0x01;
    // A GetData request carries no data of its own, so even its last byte must be zero.
    auto get_data_dirty = make_get_data_packet(0x1000, 8);
    get_data_dirty[63] = 0x01;

    struct Case {
        const char* name;
        HidReport packet;
        const char* reason;
    };
    // In the raw packets, bytes 1 to 4 hold the address, low byte first, so {2, 0x10} means
    // 0x1000, a valid address that leaves the size as the only error. The range cases miss by
    // little: 0x1FFF0 + 17 is one past program memory, 0xFFF is one before it, and 0xF000F9 + 8 is
    // one past the EEPROM. 0xFFFFFFF8 + 16 would wrap round to 8 in 32 bits, so the end must not
    // be computed that way.
    const std::vector<Case> cases = {
        {"code 0", raw(0x00), "unknown command 0x00"},
        {"code 3", raw(0x03), "unknown command 0x03"},
        {"code 9", raw(0x09), "unknown command 0x09"},
        {"Program size 0", raw(0x05, {{2, 0x10}}), "Program size 0 outside 1..56"},
        {"Program size 57", raw(0x05, {{2, 0x10}, {5, 57}}), "Program size 57 outside 1..56"},
        {"GetData size 0", raw(0x07, {{2, 0x10}}), "GetData size 0 outside 1..56"},
        {"GetData size 255", raw(0x07, {{2, 0x10}, {5, 255}}), "GetData size 255 outside 1..56"},
        {"Program not right-aligned", misaligned, "Program byte 53 is 0x01, must be 0"},
        {"Program byte 6", misaligned_first, "Program byte 6 is 0x01, must be 0"},
        {"Program past region end", program(0x1FFF0, std::vector<std::uint8_t>(17, 0)),
         "Program of 17 bytes at 0x0001FFF0 outside every memory region"},
        {"Program before region", program(0xFFF, {0, 0}), "Program of 2 bytes at 0x00000FFF outside"},
        {"Program at 4 GiB", program(0xFFFFFFF8, std::vector<std::uint8_t>(16, 0)),
         "Program of 16 bytes at 0xFFFFFFF8 outside"},
        {"GetData outside", make_get_data_packet(0x0, 8), "GetData of 8 bytes at 0x00000000 outside"},
        {"GetData past EEPROM", make_get_data_packet(0xF000F9, 8),
         "GetData of 8 bytes at 0x00F000F9 outside"},
        {"GetData data area", get_data_dirty, "GetData byte 63 is 0x01, must be 0"},
        {"Query address", raw(0x02, {{1, 0x01}}), "Query byte 1 is 0x01, must be 0"},
        {"Query data", raw(0x02, {{40, 0x80}}), "Query byte 40 is 0x80, must be 0"},
        {"Erase size", raw(0x04, {{5, 0x38}}), "Erase byte 5 is 0x38, must be 0"},
        {"ProgramComplete data", raw(0x06, {{63, 0xFF}}), "ProgramComplete byte 63 is 0xFF, must be 0"},
        {"Reset address", raw(0x08, {{4, 0x01}}), "Reset byte 4 is 0x01, must be 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case makes the bad packet number 0 and leaves its message alone in
        // the list.
        VirtualClock clock;
        SimBootloader sim(clock);
        auto link = sim.open();
        const MemorySnapshot before = snapshot(sim);

        ASSERT_TRUE(link->write_report(c.packet));
        EXPECT_FALSE(link->read_report(kTimeoutMs));
        ASSERT_EQ(sim.violations().size(), 1u);
        // A substring match, because some of the expected reasons stop before the end of the
        // message.
        EXPECT_THAT(sim.violations()[0], HasSubstr(std::string("packet 0: ") + c.reason));
        EXPECT_TRUE(snapshot(sim) == before);
        EXPECT_EQ(sim.answers_sent(), 0u);
        EXPECT_TRUE(sim.attached());

        // The device goes on working after a bad packet.
        ASSERT_TRUE(link->write_report(make_command_packet(BootloaderCommand::Query)));
        EXPECT_TRUE(link->read_report(kTimeoutMs));
        EXPECT_EQ(sim.violations().size(), 1u);
    }
}

TEST(SimStrictness, RangeMustLieInOneRegion)
{
    VirtualClock clock;
    // The first two regions touch and share a type, yet 0x1FF0 + 32 = 0x2010 crosses from one into
    // the other and is refused. The third ends exactly at 4 GiB, where a 32-bit end address would
    // wrap to 0.
    SimBootloader sim(clock, {.regions = {{1, 0x1000, 0x1000}, {1, 0x2000, 0x1000}, {1, 0xFFFFFF00, 0x100}}});
    auto link = sim.open();
    ASSERT_TRUE(link->write_report(make_program_packet(0x1FF0, std::vector<std::uint8_t>(32, 0))));
    ASSERT_TRUE(link->write_report(make_program_packet(0xFFFFFFC8, std::vector<std::uint8_t>(56, 0))));
    ASSERT_TRUE(link->write_report(make_get_data_packet(0xFFFFFFF0, 17)));
    EXPECT_FALSE(link->read_report(kTimeoutMs));
    // Packet 1 is missing from the list because 0xFFFFFFC8 + 56 just reaches 4 GiB and is
    // accepted. Packet 2 goes one byte further. The refused short Program is not held as pending,
    // or packet 1 would be reported for not completing it.
    EXPECT_THAT(sim.violations(),
                ElementsAre(HasSubstr("packet 0: Program of 32 bytes at 0x00001FF0 outside"),
                            HasSubstr("packet 2: GetData of 17 bytes at 0xFFFFFFF0 outside")));
    EXPECT_EQ(sim.read_memory(0xFFFFFFC8, 56), std::vector<std::uint8_t>(56, 0));
}

TEST(SimStrictness, ShortProgramMustBeFollowedByProgramComplete)
{
    struct Case {
        const char* name;
        HidReport next;
    };
    // Each follower is valid by itself, so the only error is that it comes while ten bytes still
    // wait for ProgramComplete.
    for (const auto& c : {Case{"Program", make_program_packet(0x1100, std::vector<std::uint8_t>(56, 0))},
                          Case{"GetData", make_get_data_packet(0x1000, 10)},
                          Case{"Reset", make_command_packet(BootloaderCommand::Reset)}}) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        SimBootloader sim(clock);
        auto link = sim.open();
        const MemorySnapshot before = snapshot(sim);
        ASSERT_TRUE(link->write_report(make_program_packet(0x1000, std::vector<std::uint8_t>(10, 0))));
        ASSERT_TRUE(link->write_report(c.next));
        EXPECT_FALSE(link->read_report(kTimeoutMs));
        // The message is charged to packet 1, the one that broke the sequence, and names packet 0
        // as the write that was lost.
        EXPECT_THAT(
            sim.violations(),
            ElementsAre(
                "packet 1: Program of 10 bytes at 0x00001000 (packet 0) not followed by ProgramComplete"));
        // Both packets are dropped: neither write reaches memory, the GetData gets no answer and
        // the Reset does not detach the device.
        EXPECT_TRUE(snapshot(sim) == before);
        EXPECT_TRUE(sim.attached());
        // The dropped write stays dropped.
        ASSERT_TRUE(link->write_report(make_command_packet(BootloaderCommand::ProgramComplete)));
        EXPECT_TRUE(snapshot(sim) == before);
    }
}

// ---------------------------------------------------------------- faults

TEST_F(SimBootloaderTest, FailedWriteIsNotProcessed)
{
    // Counting from zero, packet 1 is the Erase after the Query. The fault hits that packet alone,
    // so sending the Erase again as packet 2 succeeds.
    sim.set_faults({.fail_write_packet = 1});
    send(command(BootloaderCommand::Query));
    const MemorySnapshot before = snapshot(sim);
    EXPECT_FALSE(link->write_report(command(BootloaderCommand::Erase)));
    EXPECT_TRUE(snapshot(sim) == before);
    EXPECT_EQ(sim.command_count(BootloaderCommand::Erase), 0u);
    send(command(BootloaderCommand::Erase));
    EXPECT_EQ(sim.command_count(BootloaderCommand::Erase), 1u);
    // The failed write still counts as a packet, although its command is not counted.
    EXPECT_EQ(sim.packets_received(), 3u);
    EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(SimBootloaderTest, DroppedAnswerNeverArrives)
{
    // Answer 1 is the second one. The third request asks for another address, so a late second
    // answer could not pass for it, and the dropped one is left out of answers_sent().
    sim.set_faults({.drop_answer = 1});
    ASSERT_TRUE(exchange(command(BootloaderCommand::Query)));
    EXPECT_FALSE(exchange(make_get_data_packet(0x1000, 4)));
    const auto third = exchange(make_get_data_packet(0x1010, 4));
    ASSERT_TRUE(third);
    EXPECT_EQ(tail(*third, 4), sim.read_memory(0x1010, 4));
    EXPECT_EQ(sim.answers_sent(), 2u);
}

TEST_F(SimBootloaderTest, CorruptAddressReadsBackFlipped)
{
    // 0x1005 is offset 5 of the block read from 0x1000. Its 0x00 arrives as 0xFF while the stored
    // byte stays 0x00, so the fault affects the answer and not the memory.
    sim.set_faults({.corrupt_address = 0x1005});
    send(command(BootloaderCommand::Erase));
    send(program(0x1000, std::vector<std::uint8_t>(56, 0x00)));

    const auto covering = exchange(make_get_data_packet(0x1000, 56));
    ASSERT_TRUE(covering);
    auto expected = std::vector<std::uint8_t>(56, 0x00);
    expected[5] = 0xFF;
    EXPECT_EQ(tail(*covering, 56), expected);
    EXPECT_EQ(sim.read_memory(0x1005, 1), std::vector<std::uint8_t>{0x00});

    // This read starts one byte after the corrupt address and must come back unchanged.
    const auto beside = exchange(make_get_data_packet(0x1006, 8));
    ASSERT_TRUE(beside);
    EXPECT_EQ(tail(*beside, 8), std::vector<std::uint8_t>(8, 0x00));
}

TEST_F(SimBootloaderTest, SlowEraseOutlastsTheReadTimeout)
{
    // The erase arrives at 1 ms and ends at 6001 ms. The first read, begun at 2 ms, gives up at
    // 5002 ms; the second gets the answer at 6002 ms.
    sim.set_faults({.erase_time = milliseconds(6000)});
    send(command(BootloaderCommand::Erase));
    send(command(BootloaderCommand::Query));
    EXPECT_FALSE(link->read_report(kTimeoutMs));
    EXPECT_EQ(clock.now(), milliseconds(5002));
    ASSERT_TRUE(link->read_report(kTimeoutMs));
    EXPECT_EQ(clock.now(), milliseconds(6002));
}

TEST_F(SimBootloaderTest, UnplugAtPacketEndsTheSession)
{
    sim.set_faults({.unplug_at_packet = 1});
    send(command(BootloaderCommand::Query));
    EXPECT_FALSE(link->write_report(command(BootloaderCommand::Erase)));
    EXPECT_FALSE(sim.attached());
    EXPECT_FALSE(link->read_report(kTimeoutMs));  // the Query's answer went with the device
    EXPECT_FALSE(link->write_report(command(BootloaderCommand::Query)));
    // The packet that met the unplugging is counted, but the Query written after it is not.
    EXPECT_EQ(sim.packets_received(), 2u);
    EXPECT_EQ(sim.open(), nullptr);
}

// ---------------------------------------------------------------- sessions

TEST(SimSession, TransportFailsOnceTheSessionHasEnded)
{
    struct Case {
        const char* name;
        bool by_reset;
    };
    for (const auto& c : {Case{"Reset", true}, Case{"detach", false}}) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        SimBootloader sim(clock);
        int resets = 0;
        // The hook runs within the write of the Reset packet, once the device has detached. A
        // plain detach() does not call it.
        sim.set_on_reset([&] {
            ++resets;
            EXPECT_FALSE(sim.attached());  // the hook may use the device
        });
        auto link = sim.open();
        // A full packet needs no ProgramComplete, so these bytes are in memory before the session
        // ends and can be compared after the next attach.
        ASSERT_TRUE(link->write_report(make_program_packet(0x1000, std::vector<std::uint8_t>(56, 0))));
        const auto programmed = sim.read_memory(0x1000, 56);
        ASSERT_TRUE(
            link->write_report(make_command_packet(BootloaderCommand::Query)));  // answer left pending

        if (c.by_reset) {
            // The Reset's own write succeeds; only later calls on this link fail.
            ASSERT_TRUE(link->write_report(make_command_packet(BootloaderCommand::Reset)));
        } else {
            sim.detach();
        }
        EXPECT_EQ(resets, c.by_reset ? 1 : 0);
        EXPECT_FALSE(sim.attached());
        EXPECT_EQ(sim.sessions_ended(), 1u);
        EXPECT_EQ(sim.open(), nullptr);
        EXPECT_FALSE(link->read_report(kTimeoutMs));
        EXPECT_FALSE(link->write_report(make_command_packet(BootloaderCommand::Query)));

        sim.attach();
        auto fresh = sim.open();
        ASSERT_NE(fresh, nullptr);
        EXPECT_FALSE(fresh->read_report(100));  // nothing carried over from the old session
        // Attaching again does not revive the old link. Only the one opened afterwards reaches the
        // device.
        EXPECT_FALSE(link->write_report(make_command_packet(BootloaderCommand::Query)));
        ASSERT_TRUE(fresh->write_report(make_command_packet(BootloaderCommand::Query)));
        EXPECT_TRUE(fresh->read_report(kTimeoutMs));
        EXPECT_EQ(sim.read_memory(0x1000, 56), programmed);
        EXPECT_THAT(sim.violations(), IsEmpty());
    }
}

TEST(SimClock, VirtualClockNeverMovesBack)
{
    VirtualClock clock;
    clock.sleep_for(milliseconds(5));
    // A target already passed leaves the clock at 5 ms instead of setting it back to 2 ms.
    clock.sleep_until(milliseconds(2));
    EXPECT_EQ(clock.now(), milliseconds(5));
    clock.advance(milliseconds(1));
    EXPECT_EQ(clock.now(), milliseconds(6));
}

}  // namespace
}  // namespace orv::sim
