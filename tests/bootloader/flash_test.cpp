#include "bootloader/flash.hpp"

#include "bootloader/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orv {
namespace {

// What crossed the transport or the callback, in order.
struct Event {
    enum class Kind { Write, Read, Progress };
    Kind kind = Kind::Write;
    HidReport packet{};         // Write
    std::uint32_t timeout = 0;  // Read
    float fraction = 0.0f;      // Progress
    std::string text;           // Progress

    bool operator==(const Event&) const = default;
};

Event write_of(const HidReport& packet) { return {Event::Kind::Write, packet, 0, 0.0f, {}}; }
Event answer_read() { return {Event::Kind::Read, {}, kBootloaderReadTimeoutMs, 0.0f, {}}; }
Event progress_of(float fraction, std::string text)
{
    return {Event::Kind::Progress, {}, 0, fraction, std::move(text)};
}

std::uint32_t packet_address(const HidReport& p)
{
    return static_cast<std::uint32_t>(p[1]) | static_cast<std::uint32_t>(p[2]) << 8
           | static_cast<std::uint32_t>(p[3]) << 16 | static_cast<std::uint32_t>(p[4]) << 24;
}

std::string describe(const HidReport& p)
{
    char text[48];
    switch (p[0]) {
    case 0x02: return "Query";
    case 0x04: return "Erase";
    case 0x06: return "ProgramComplete";
    case 0x08: return "Reset";
    case 0x05:
        std::snprintf(text, sizeof text, "Program 0x%08X %u", packet_address(p), unsigned{p[5]});
        return text;
    case 0x07:
        std::snprintf(text, sizeof text, "GetData 0x%08X %u", packet_address(p), unsigned{p[5]});
        return text;
    default: return "unknown command " + std::to_string(p[0]);
    }
}

void PrintTo(const Event& e, std::ostream* os)
{
    switch (e.kind) {
    case Event::Kind::Write: *os << "write " << describe(e.packet); break;
    case Event::Kind::Read: *os << "read (" << e.timeout << " ms)"; break;
    case Event::Kind::Progress: *os << "progress " << e.fraction << " \"" << e.text << '"'; break;
    }
}

// Same arithmetic as the procedure's progress report.
float writing_at(std::uint64_t done, std::uint64_t total)
{
    return static_cast<float>(done) * 0.45f / static_cast<float>(total) + 0.15f;
}
float verifying_at(std::uint64_t done, std::uint64_t total)
{
    return static_cast<float>(done) * 0.35f / static_cast<float>(total) + 0.6f;
}

// A board in bootloader mode that records every packet and answers Query and
// GetData like the device: a tiny flash memory keeps what Program packets
// wrote, and GetData answers come from it. Faults are injected by index.
class FakeBoard final : public HidTransport {
public:
    std::vector<MemoryRegion> regions{{1, 0x1000, 0x8000}};
    std::map<std::uint32_t, std::uint8_t> flash;  // unwritten bytes read as 0x00
    std::vector<Event> events;
    std::uint8_t leading_fill = 0x00;  // offsets of a get-data answer before the data

    std::optional<int> fail_write;      // index of the write that fails
    std::optional<int> drop_answer;     // index of the read that times out
    std::optional<int> corrupt_answer;  // index of the read whose byte is flipped
    std::size_t corrupt_offset = 0;

    int writes = 0;
    int reads = 0;

    bool write_report(const HidReport& packet) override
    {
        events.push_back(write_of(packet));
        if (fail_write == writes++) {
            return false;
        }
        switch (packet[0]) {
        case 0x02: pending_.push_back(query_answer()); break;
        case 0x04: flash.clear(); break;
        case 0x05:
            for (std::uint32_t i = 0; i < packet[5]; ++i) {
                flash[packet_address(packet) + i] = packet[64 - packet[5] + i];
            }
            break;
        case 0x07: pending_.push_back(get_data_answer(packet_address(packet), packet[5])); break;
        default: break;
        }
        return true;
    }

    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override
    {
        Event e = answer_read();
        e.timeout = timeout_ms;
        events.push_back(e);
        const int index = reads++;
        if (pending_.empty()) {
            return std::nullopt;  // nothing was asked: the read times out
        }
        HidReport answer = pending_.front();
        pending_.pop_front();
        if (drop_answer == index) {
            return std::nullopt;
        }
        if (corrupt_answer == index) {
            answer[corrupt_offset] ^= 0x5A;
        }
        return answer;
    }

    std::vector<std::string> written() const
    {
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (e.kind == Event::Kind::Write) {
                out.push_back(describe(e.packet));
            }
        }
        return out;
    }

    // Program, ProgramComplete and GetData packets, without the fixed frame.
    std::vector<std::string> data_packets() const
    {
        std::vector<std::string> out;
        for (const std::string& w : written()) {
            if (w.rfind("Program", 0) == 0 || w.rfind("GetData", 0) == 0) {
                out.push_back(w);
            }
        }
        return out;
    }

    std::vector<float> fractions(const std::string& text) const
    {
        std::vector<float> out;
        for (const Event& e : events) {
            if (e.kind == Event::Kind::Progress && e.text == text) {
                out.push_back(e.fraction);
            }
        }
        return out;
    }

private:
    HidReport query_answer() const
    {
        HidReport answer{};
        answer[0] = 0x02;
        answer[2] = 0x01;
        for (std::size_t k = 0; k < regions.size() && k < 6; ++k) {
            const std::size_t at = 3 + 9 * k;
            answer[at] = regions[k].type;
            for (std::size_t i = 0; i < 4; ++i) {
                answer[at + 1 + i] = static_cast<std::uint8_t>(regions[k].address >> (8 * i));
                answer[at + 5 + i] = static_cast<std::uint8_t>(regions[k].length >> (8 * i));
            }
        }
        return answer;
    }

    HidReport get_data_answer(std::uint32_t address, std::uint8_t size) const
    {
        HidReport answer;
        answer.fill(leading_fill);
        for (std::uint32_t i = 0; i < size; ++i) {
            const auto it = flash.find(address + i);
            answer[64 - size + i] = it == flash.end() ? 0x00 : it->second;
        }
        return answer;
    }

    std::deque<HidReport> pending_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0x10)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
    }
    return bytes;
}

FirmwareImage image_of(std::vector<FirmwareSegment> segments) { return FirmwareImage{std::move(segments)}; }

class FlashTest : public ::testing::Test {
protected:
    void flash(const FirmwareImage& image) { flash_image(image, board, progress); }

    // Runs the procedure and returns its error, or fails the test on success.
    BootloaderError flash_failing(const FirmwareImage& image)
    {
        try {
            flash(image);
        } catch (const BootloaderError& e) {
            return e;
        }
        ADD_FAILURE() << "flash_image returned normally";
        return BootloaderError(BootloaderStage::Query, 0xDEADBEEF, "no error");
    }

    FakeBoard board;
    ProgressCallback progress = [this](float f, const std::string& text) {
        board.events.push_back(progress_of(f, text));
    };
};

TEST_F(FlashTest, HundredByteSegmentRunsTheWholeSequence)
{
    const std::vector<std::uint8_t> data = pattern(100);
    flash(image_of({{0x1000, data}}));

    const std::vector<std::uint8_t> first(data.begin(), data.begin() + 56);
    const std::vector<std::uint8_t> rest(data.begin() + 56, data.end());
    const std::vector<Event> expected = {
        progress_of(0.0f, "Querying device..."),
        write_of(make_command_packet(BootloaderCommand::Query)),
        answer_read(),
        progress_of(0.05f, "Device identified"),
        progress_of(0.05f, "Erasing flash..."),
        write_of(make_command_packet(BootloaderCommand::Erase)),
        write_of(make_command_packet(BootloaderCommand::Query)),
        answer_read(),
        progress_of(0.15f, "Erase complete"),
        write_of(make_program_packet(0x1000, first)),
        progress_of(writing_at(56, 100), "Writing firmware..."),
        write_of(make_program_packet(0x1038, rest)),
        write_of(make_command_packet(BootloaderCommand::ProgramComplete)),
        progress_of(writing_at(100, 100), "Writing firmware..."),
        progress_of(0.6f, "Write complete"),
        write_of(make_get_data_packet(0x1000, 56)),
        answer_read(),
        progress_of(verifying_at(56, 100), "Verifying..."),
        write_of(make_get_data_packet(0x1038, 44)),
        answer_read(),
        progress_of(verifying_at(100, 100), "Verifying..."),
        progress_of(0.95f, "Verify complete"),
        progress_of(0.95f, "Resetting device..."),
        write_of(make_command_packet(BootloaderCommand::Reset)),
        progress_of(1.0f, "Reset sent"),
    };
    EXPECT_EQ(board.events, expected);
    EXPECT_NEAR(writing_at(56, 100), 0.402f, 1e-6f);
    EXPECT_NEAR(verifying_at(56, 100), 0.796f, 1e-6f);
    EXPECT_FLOAT_EQ(writing_at(100, 100), 0.6f);
    EXPECT_FLOAT_EQ(verifying_at(100, 100), 0.95f);
}

// One image against one region list: which data packets go out, which progress
// reports appear, and what the board's memory holds afterwards.
struct PlanCase {
    std::string name;
    std::vector<MemoryRegion> regions;
    std::vector<FirmwareSegment> segments;
    std::vector<std::string> data_packets;
    std::vector<float> writing;
    std::vector<float> verifying;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class FlashPlan : public FlashTest, public ::testing::WithParamInterface<PlanCase> {};

// The image's bytes, plus the fill byte of odd segments, at every address
// below 2^32 that lies in a type-1 region: what a sound flash leaves behind.
// The fill is 0xFF, or the next segment's first byte where that one starts
// at the fill's address.
std::map<std::uint32_t, std::uint8_t> in_program_memory(const PlanCase& c)
{
    std::map<std::uint32_t, std::uint8_t> out;
    for (std::size_t k = 0; k < c.segments.size(); ++k) {
        const FirmwareSegment& s = c.segments[k];
        std::vector<std::uint8_t> even = s.data;
        if (even.size() % 2 != 0) {
            const FirmwareSegment* next = k + 1 < c.segments.size() ? &c.segments[k + 1] : nullptr;
            const bool joins = next != nullptr && !next->data.empty()
                               && next->address == std::uint64_t{s.address} + s.data.size();
            even.push_back(joins ? next->data.front() : 0xFF);
        }
        for (std::size_t i = 0; i < even.size(); ++i) {
            const std::uint64_t a = std::uint64_t{s.address} + i;
            for (const MemoryRegion& r : c.regions) {
                if (r.type == 1 && a >= r.address && a < std::uint64_t{r.address} + r.length
                    && a < (std::uint64_t{1} << 32)) {
                    out[static_cast<std::uint32_t>(a)] = even[i];
                    break;
                }
            }
        }
    }
    return out;
}

TEST_P(FlashPlan, ProgramsAndReadsBackExactlyTheProgramMemoryBytes)
{
    const PlanCase& c = GetParam();
    board.regions = c.regions;
    flash(image_of(c.segments));

    EXPECT_EQ(board.data_packets(), c.data_packets);
    EXPECT_EQ(board.fractions("Writing firmware..."), c.writing);
    EXPECT_EQ(board.fractions("Verifying..."), c.verifying);
    EXPECT_EQ(board.flash, in_program_memory(c));
    // The fixed frame is always there, whatever was programmed: the board is
    // queried, erased and reset even when nothing lands in program memory.
    EXPECT_EQ(board.fractions("Write complete"), std::vector<float>{0.6f});
    EXPECT_EQ(board.fractions("Verify complete"), std::vector<float>{0.95f});
    const std::vector<std::string> written = board.written();
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 3),
              (std::vector<std::string>{"Query", "Erase", "Query"}));
    EXPECT_EQ(written.back(), "Reset");
}

const MemoryRegion kFlash{1, 0x1000, 0x8000};

const PlanCase kPlans[] = {
    {"OddSegmentGetsFillByte",
     {kFlash},
     {{0x1000, pattern(57)}},
     {"Program 0x00001000 56", "Program 0x00001038 2", "ProgramComplete", "GetData 0x00001000 56",
      "GetData 0x00001038 2"},
     {writing_at(56, 57), writing_at(58, 57)},
     {verifying_at(56, 57), verifying_at(58, 57)}},
    // An address record splits the data at 0x10000: the fill byte of the odd
    // first segment is the second one's first byte, which is programmed over it.
    {"FillOfSegmentSplitByAddressRecordIsNextSegmentsFirstByte",
     {{1, 0x8000, 0x10000}},
     {{0xFFF1, pattern(15)}, {0x10000, pattern(16, 0x80)}},
     {"Program 0x0000FFF1 16", "ProgramComplete", "Program 0x00010000 16", "ProgramComplete",
      "GetData 0x0000FFF1 16", "GetData 0x00010000 16"},
     {writing_at(16, 31), writing_at(32, 31)},
     {verifying_at(16, 31), verifying_at(32, 31)}},
    // The next segment starts a byte after the fill, or holds no byte: 0xFF.
    {"FillStaysWhenNextSegmentStartsPastIt",
     {kFlash},
     {{0x1001, pattern(3)}, {0x1005, pattern(4, 0x80)}},
     {"Program 0x00001001 4", "ProgramComplete", "Program 0x00001005 4", "ProgramComplete",
      "GetData 0x00001001 4", "GetData 0x00001005 4"},
     {writing_at(4, 7), writing_at(8, 7)},
     {verifying_at(4, 7), verifying_at(8, 7)}},
    {"FillStaysWhenNextSegmentAtItIsEmpty",
     {kFlash},
     {{0x1001, pattern(3)}, {0x1004, {}}},
     {"Program 0x00001001 4", "ProgramComplete", "GetData 0x00001001 4"},
     {writing_at(4, 3)},
     {verifying_at(4, 3)}},
    {"WholeChunksNeedNoProgramComplete",
     {kFlash},
     {{0x2000, pattern(112)}},
     {"Program 0x00002000 56", "Program 0x00002038 56", "GetData 0x00002000 56", "GetData 0x00002038 56"},
     {writing_at(56, 112), writing_at(112, 112)},
     {verifying_at(56, 112), verifying_at(112, 112)}},
    {"EmptyImage", {kFlash}, {}, {}, {}, {}},
    {"EmptySegment", {kFlash}, {{0x1000, {}}}, {}, {}, {}},
    {"NoProgramMemoryRegion", {{2, 0x1000, 0x8000}, {3, 0x0, 0x10000}}, {{0x1000, pattern(100)}}, {}, {}, {}},
    {"SkippedChunksCountButDoNotReport",
     {{2, 0xF00000, 0x100}, kFlash},
     {{0xF00000, pattern(56)}, {0x30000000, pattern(10)}, {0x1000, pattern(20)}},
     {"Program 0x00001000 20", "ProgramComplete", "GetData 0x00001000 20"},
     {writing_at(86, 86)},
     {verifying_at(86, 86)}},
    {"ChunkEndingAtRegionEndIsWhole",
     {{1, 0x1000, 100}},
     {{0x1000, pattern(100)}},
     {"Program 0x00001000 56", "Program 0x00001038 44", "ProgramComplete", "GetData 0x00001000 56",
      "GetData 0x00001038 44"},
     {writing_at(56, 100), writing_at(100, 100)},
     {verifying_at(56, 100), verifying_at(100, 100)}},
    // The first chunk runs from 0x0FFC; its 52 bytes from 0x1000 on are program memory.
    {"ChunkStraddlingRegionStartIsClipped",
     {kFlash},
     {{0x0FFC, pattern(60)}},
     {"Program 0x00001000 52", "ProgramComplete", "Program 0x00001034 4", "ProgramComplete",
      "GetData 0x00001000 52", "GetData 0x00001034 4"},
     {writing_at(56, 60), writing_at(60, 60)},
     {verifying_at(56, 60), verifying_at(60, 60)}},
    {"ChunkStraddlingRegionEndIsClipped",
     {{1, 0x1000, 0x40}},
     {{0x1000, pattern(100)}},
     {"Program 0x00001000 56", "Program 0x00001038 8", "ProgramComplete", "GetData 0x00001000 56",
      "GetData 0x00001038 8"},
     {writing_at(56, 100), writing_at(100, 100)},
     {verifying_at(56, 100), verifying_at(100, 100)}},
    // Two adjacent regions and a gap: one chunk, three pieces, one report.
    {"ChunkAcrossRegionsAndGapIsSplit",
     {{1, 0x1000, 0x10}, {1, 0x1010, 0x10}, {1, 0x1030, 0x100}},
     {{0x1000, pattern(56)}},
     {"Program 0x00001000 16", "ProgramComplete", "Program 0x00001010 16", "ProgramComplete",
      "Program 0x00001030 8", "ProgramComplete", "GetData 0x00001000 16", "GetData 0x00001010 16",
      "GetData 0x00001030 8"},
     {writing_at(56, 56)},
     {verifying_at(56, 56)}},
    // Overlapping regions: a chunk that a later region holds whole is not
    // split at an earlier region's end.
    {"RegionHoldingTheWholeChunkWins",
     {{1, 0x1000, 0x20}, {1, 0x1000, 0x1000}},
     {{0x1000, pattern(100)}},
     {"Program 0x00001000 56", "Program 0x00001038 44", "ProgramComplete", "GetData 0x00001000 56",
      "GetData 0x00001038 44"},
     {writing_at(56, 100), writing_at(100, 100)},
     {verifying_at(56, 100), verifying_at(100, 100)}},
    // No region holds the chunk whole: each position belongs to the first
    // region that holds it, so the pieces follow the list order.
    {"ClippedChunkFollowsFirstRegionInListOrder",
     {{1, 0x1000, 0x20}, {1, 0x0F00, 0x130}},
     {{0x1000, pattern(56)}},
     {"Program 0x00001000 32", "ProgramComplete", "Program 0x00001020 16", "ProgramComplete",
      "GetData 0x00001000 32", "GetData 0x00001020 16"},
     {writing_at(56, 56)},
     {verifying_at(56, 56)}},
    // 0xFFFFFFF0 + 32 wraps to 0x10, which a 32-bit test would place inside the
    // region at 0; the chunk lies outside every region.
    {"ChunkEndPastTopDoesNotWrapIntoLowRegion", {{1, 0x0, 0x10000}}, {{0xFFFFFFF0, pattern(32)}}, {}, {}, {}},
    // A region running to the very top of the address space holds its last bytes;
    // image bytes past 2^32 are not written at wrapped addresses.
    {"RegionEndingAtTopHoldsLastBytes",
     {{1, 0x0, 0x10000}, {1, 0xFFFFFF00, 0x100}},
     {{0xFFFFFFF0, pattern(32)}},
     {"Program 0xFFFFFFF0 16", "ProgramComplete", "GetData 0xFFFFFFF0 16"},
     {writing_at(32, 32)},
     {verifying_at(32, 32)}},
    // A region whose 32-bit end wraps to 0x100 still holds the bytes below 2^32.
    {"RegionEndPastTopDoesNotWrap",
     {{1, 0xFFFFFF00, 0x200}},
     {{0xFFFFFF00, pattern(16)}},
     {"Program 0xFFFFFF00 16", "ProgramComplete", "GetData 0xFFFFFF00 16"},
     {writing_at(16, 16)},
     {verifying_at(16, 16)}},
};

INSTANTIATE_TEST_SUITE_P(Images, FlashPlan, ::testing::ValuesIn(kPlans),
                         [](const auto& info) { return info.param.name; });

TEST_F(FlashTest, OverlappingSegmentsAreBothWrittenBeforeEitherIsRead)
{
    // The board keeps the second segment's bytes, so the first one's read-back
    // compares them with its own bytes and fails.
    const BootloaderError e =
        flash_failing(image_of({{0x1000, pattern(56, 0x20)}, {0x1000, pattern(56, 0x40)}}));
    EXPECT_EQ(board.data_packets(),
              (std::vector<std::string>{"Program 0x00001000 56", "Program 0x00001000 56",
                                        "GetData 0x00001000 56"}));
    EXPECT_STREQ(e.what(), "verify mismatch");
    EXPECT_EQ(e.stage, BootloaderStage::Verify);
    EXPECT_EQ(e.address, 0x1000U);
}

TEST_F(FlashTest, IdenticalOverlappingSegmentsBothVerify)
{
    flash(image_of({{0x1000, pattern(56)}, {0x1000, pattern(56)}}));
    EXPECT_EQ(board.data_packets(),
              (std::vector<std::string>{"Program 0x00001000 56", "Program 0x00001000 56",
                                        "GetData 0x00001000 56", "GetData 0x00001000 56"}));
}

// A 10-byte answer carries its data at offsets 54 to 63.
TEST_F(FlashTest, GetDataAnswerBeforeTheDataIsIgnored)
{
    board.leading_fill = 0xA5;
    board.corrupt_answer = 2;
    board.corrupt_offset = 53;
    ASSERT_NO_THROW(flash(image_of({{0x1000, pattern(10)}})));
    EXPECT_EQ(board.fractions("Verify complete"), std::vector<float>{0.95f});
}

TEST_F(FlashTest, GetDataAnswerFirstDataByteIsCompared)
{
    board.corrupt_answer = 2;
    board.corrupt_offset = 54;
    const BootloaderError e = flash_failing(image_of({{0x1000, pattern(10)}}));
    EXPECT_STREQ(e.what(), "verify mismatch");
    EXPECT_EQ(e.address, 0x1000U);
}

TEST_F(FlashTest, FailedResetWriteStillEndsNormally)
{
    board.fail_write = 8;  // Query, Erase, Query, Program, Program, ProgramComplete, GetData x2, Reset
    ASSERT_NO_THROW(flash(image_of({{0x1000, pattern(100)}})));
    EXPECT_EQ(board.written().at(8), "Reset");
    EXPECT_EQ(board.events.back(), progress_of(1.0f, "Reset sent"));
}

// The check sees the regions the board reported, after the query and before
// the erase; a refusal resets the board with nothing erased.
TEST_F(FlashTest, MemoryCheckSeesTheRegionsAndCanStopBeforeTheErase)
{
    board.regions = {{1, 0x1000, 0x8000}, {2, 0xF00000, 0x100}};
    std::vector<MemoryRegion> seen;
    std::vector<std::string> written_before_check;
    const MemoryCheck refuse = [&](const std::vector<MemoryRegion>& regions) {
        seen = regions;
        written_before_check = board.written();
        throw FlashRefused("nothing to write");
    };
    try {
        flash_image(image_of({{0x30000000, pattern(8)}}), board, progress, refuse);
        ADD_FAILURE() << "flash_image returned normally";
    } catch (const FlashRefused& e) {
        EXPECT_STREQ(e.what(), "nothing to write");
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].address, 0xF00000u);
    EXPECT_EQ(written_before_check, std::vector<std::string>{"Query"});
    EXPECT_EQ(board.written(), (std::vector<std::string>{"Query", "Reset"}));
    EXPECT_EQ(board.fractions("Device identified"), std::vector<float>{0.05f});
    EXPECT_TRUE(board.fractions("Erasing flash...").empty());
}

TEST_F(FlashTest, MemoryCheckThatPassesChangesNothing)
{
    flash_image(image_of({{0x1000, pattern(8)}}), board, progress, [](const std::vector<MemoryRegion>&) {});
    EXPECT_EQ(board.data_packets(),
              (std::vector<std::string>{"Program 0x00001000 8", "ProgramComplete", "GetData 0x00001000 8"}));
    EXPECT_EQ(board.written().back(), "Reset");
}

TEST_F(FlashTest, EmptyCallbackFailsBeforeAnyPacket)
{
    EXPECT_THROW(flash_image(image_of({{0x1000, pattern(8)}}), board, ProgressCallback{}),
                 std::bad_function_call);
    EXPECT_TRUE(board.events.empty());
}

// One fault in the 100-byte run. Writes: 0 Query, 1 Erase, 2 Query, 3 Program
// 0x1000, 4 Program 0x1038, 5 ProgramComplete, 6 GetData 0x1000, 7 GetData
// 0x1038, 8 Reset. Reads: 0 identity, 1 erase wait, 2 and 3 get-data answers.
struct FailCase {
    std::string name;
    std::uint32_t segment_address;
    std::optional<int> fail_write;
    std::optional<int> drop_answer;
    std::optional<int> corrupt_answer;
    std::size_t corrupt_offset;
    const char* what;
    BootloaderStage stage;
    std::uint32_t address;
    int writes;  // packets attempted, the failing one included
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FlashFailure : public FlashTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FlashFailure, ThrowsTheRightErrorAndSendsNothingMore)
{
    const FailCase& c = GetParam();
    board.fail_write = c.fail_write;
    board.drop_answer = c.drop_answer;
    board.corrupt_answer = c.corrupt_answer;
    board.corrupt_offset = c.corrupt_offset;

    const BootloaderError e = flash_failing(image_of({{c.segment_address, pattern(100)}}));
    EXPECT_STREQ(e.what(), c.what);
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(board.writes, c.writes);
}

// The get-data answer for 44 bytes starts at offset 20; 22 is the chunk's third byte.
const FailCase kFailures[] = {
    {"QueryWrite", 0x1000, 0, {}, {}, 0, "query send failed", BootloaderStage::Query, 0, 1},
    {"QueryAnswer", 0x1000, {}, 0, {}, 0, "no query response", BootloaderStage::Query, 0, 1},
    {"EraseWrite", 0x1000, 1, {}, {}, 0, "erase send failed", BootloaderStage::Erase, 0, 2},
    {"EraseWaitWrite", 0x1000, 2, {}, {}, 0, "erase-wait query failed", BootloaderStage::Erase, 0, 3},
    {"EraseWaitAnswer", 0x1000, {}, 1, {}, 0, "erase-wait query failed", BootloaderStage::Erase, 0, 3},
    {"FirstProgram", 0x1000, 3, {}, {}, 0, "program send failed", BootloaderStage::Program, 0x1000, 4},
    {"SecondProgram", 0x1000, 4, {}, {}, 0, "program send failed", BootloaderStage::Program, 0x1038, 5},
    {"ProgramComplete",
     0x1000,
     5,
     {},
     {},
     0,
     "program-complete send failed",
     BootloaderStage::Program,
     0x1038,
     6},
    {"FirstGetDataWrite", 0x1000, 6, {}, {}, 0, "get-data send failed", BootloaderStage::GetData, 0x1000, 7},
    {"FirstGetDataAnswer", 0x1000, {}, 2, {}, 0, "no get-data response", BootloaderStage::GetData, 0x1000, 7},
    {"SecondGetDataAnswer",
     0x1000,
     {},
     3,
     {},
     0,
     "no get-data response",
     BootloaderStage::GetData,
     0x1038,
     8},
    {"LastByteOfFirstChunk", 0x1000, {}, {}, 2, 63, "verify mismatch", BootloaderStage::Verify, 0x1000, 7},
    {"ThirdByteAt0x1038", 0x1000, {}, {}, 3, 22, "verify mismatch", BootloaderStage::Verify, 0x1038, 8},
    // Segment at 0x0FFC: the first piece starts at the region start, 0x1000.
    {"ClippedPieceProgram", 0x0FFC, 3, {}, {}, 0, "program send failed", BootloaderStage::Program, 0x1000, 4},
    {"ClippedPieceProgramComplete",
     0x0FFC,
     4,
     {},
     {},
     0,
     "program-complete send failed",
     BootloaderStage::Program,
     0x1000,
     5},
    {"ClippedPieceReadBack", 0x0FFC, {}, {}, 2, 63, "verify mismatch", BootloaderStage::Verify, 0x1000, 8},
};

INSTANTIATE_TEST_SUITE_P(Faults, FlashFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

TEST_F(FlashTest, EveryReadWaitsTheFullTimeOut)
{
    flash(image_of({{0x1000, pattern(200)}}));
    int reads = 0;
    for (const Event& e : board.events) {
        if (e.kind == Event::Kind::Read) {
            ++reads;
            EXPECT_EQ(e.timeout, 5000U);
        }
    }
    EXPECT_EQ(reads, 2 + 4);
}

}  // namespace
}  // namespace orv
