// The bundled firmware, parsed from its file and flashed into the simulated board.
#include "bootloader/flash.hpp"
#include "bootloader/protocol.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/sim_bootloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#ifndef ORV_BUNDLED_HEX
#error "ORV_BUNDLED_HEX must name the bundled firmware file"
#endif

namespace orv {
namespace {

using sim::Faults;
using sim::SimBootloader;
using sim::VirtualClock;
using ::testing::IsEmpty;

// Program memory runs from 0x1000 up to, but not including, 0x20000.
constexpr std::uint32_t kProgramStart = 0x1000;
constexpr std::uint32_t kProgramLength = 0x1F000;

const std::string& bundled_text()
{
    // The file is read once, on first use. Binary mode keeps the CR LF pairs that the size and
    // line checks count, and a file that cannot be opened gives an empty text.
    static const std::string text = [] {
        std::ifstream file(ORV_BUNDLED_HEX, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }();
    return text;
}

const FirmwareImage& bundled_image()
{
    static const FirmwareImage image = parse_intel_hex(bundled_text().data(), bundled_text().size());
    return image;
}

// What the board must hold after a good run: the image where it has data,
// erased flash everywhere else (the fill byte of an odd segment included).
std::vector<std::uint8_t> expected_program_memory(const FirmwareImage& image)
{
    std::vector<std::uint8_t> memory(kProgramLength, 0xFF);
    for (const auto& segment : image.segments) {
        // Index 0 of the memory is address 0x1000, so a segment at 0x1200 would start at index
        // 0x200. The copy has no bounds check: each segment must lie within program memory.
        std::copy(segment.data.begin(), segment.data.end(),
                  memory.begin() + (segment.address - kProgramStart));
    }
    return memory;
}

// The packets a correct host sends for `image`, and which packet each answer
// replies to; every chunk of the bundled image lies in program memory.
struct Traffic {
    // The address is 0 for the commands that carry none: Query, Erase and Reset.
    struct Packet {
        BootloaderCommand command;
        std::uint32_t address;
    };
    std::vector<Packet> packets;
    // Entry k is the index in packets of the packet that answer k replies to; the opening Query,
    // Erase, Query gives {0, 2}.
    std::vector<std::size_t> answered_packet;

    // Counts from zero: in Query, Erase, Query, asking for Query number 1 returns index 2. n goes
    // down only on a match, because && skips the decrement for other commands. When there are too
    // few matches the test is marked failed and 0 is returned.
    std::size_t nth(BootloaderCommand command, std::size_t n) const
    {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].command == command && n-- == 0) {
                return i;
            }
        }
        ADD_FAILURE() << "no such packet";
        return 0;
    }
};

Traffic expected_traffic(const FirmwareImage& image)
{
    Traffic traffic;
    const auto send = [&](BootloaderCommand command, std::uint32_t address, bool answered) {
        // The index is taken before the packet is appended, while size() still equals the position
        // it will get.
        if (answered) {
            traffic.answered_packet.push_back(traffic.packets.size());
        }
        traffic.packets.push_back({command, address});
    };
    send(BootloaderCommand::Query, 0, true);
    send(BootloaderCommand::Erase, 0, false);
    // Erase itself has no answer, so the host learns that it has finished from the answer to this
    // second query.
    send(BootloaderCommand::Query, 0, true);
    std::vector<std::pair<std::uint32_t, std::size_t>> chunks;
    for (const auto& segment : image.segments) {
        // An odd segment is rounded up to take in its fill byte: 5 bytes are sent as 6.
        const std::size_t even = segment.data.size() + segment.data.size() % 2;
        for (std::size_t offset = 0; offset < even; offset += kMaxPacketData) {
            chunks.emplace_back(segment.address + static_cast<std::uint32_t>(offset),
                                std::min(kMaxPacketData, even - offset));
        }
    }
    for (const auto& [address, length] : chunks) {
        send(BootloaderCommand::Program, address, false);
        // A chunk below the full packet size needs a ProgramComplete after it, with the same
        // address. A segment whose rounded size is an exact multiple of kMaxPacketData ends on a
        // full chunk and gets none.
        if (length < kMaxPacketData) {
            send(BootloaderCommand::ProgramComplete, address, false);
        }
    }
    // Reading back is a second pass over the same chunks, begun only after the last one is
    // programmed.
    for (const auto& chunk : chunks) {
        send(BootloaderCommand::GetData, chunk.first, true);
    }
    send(BootloaderCommand::Reset, 0, false);
    return traffic;
}

// Index of the first differing byte, or -1.
std::ptrdiff_t first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    // The four-iterator form stops at the shorter range, so a difference in length counts too: {1,
    // 2} against {1, 2, 3} gives 2, not -1.
    const auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return left == a.end() && right == b.end() ? -1 : left - a.begin();
}

TEST(BundledFirmwareFile, HasTheShapeOfVersion317)
{
    const std::string& text = bundled_text();
    // This must stop the test on an unreadable file, since text.size() - 13 below would wrap
    // around on an empty text.
    ASSERT_EQ(text.size(), 98882u) << "cannot read " << ORV_BUNDLED_HEX;
    const auto lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(lines, 2218);
    std::size_t crlf = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        ++crlf;
    }
    // As many CR LF pairs as LFs means that no line ends in a bare LF.
    EXPECT_EQ(crlf, 2218u);
    EXPECT_EQ(text.substr(0, 17), ":020000040000FA\r\n");
    EXPECT_EQ(text.substr(text.size() - 13), ":00000001FF\r\n");

    const FirmwareImage& image = bundled_image();
    ASSERT_EQ(image.segments.size(), 5u);  // four gaps
    std::size_t data_bytes = 0;
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const auto& segment = image.segments[i];
        data_bytes += segment.data.size();
        if (i > 0) {
            const auto& before = image.segments[i - 1];
            // Strictly greater, because an end equal to the next start would mean no gap between
            // the two segments.
            EXPECT_GT(segment.address, before.address + before.data.size()) << i;
        }
    }
    EXPECT_EQ(image.segments.front().address, 0x1000u);
    // This end is exclusive: the last data byte is at 0x98E6 and the fill byte goes to 0x98E7.
    // From 0x1000 that spans 35047 bytes, so the 35022 data bytes below leave 25 for the four
    // gaps.
    EXPECT_EQ(image.segments.back().address + image.segments.back().data.size(), 0x98E7u);
    EXPECT_EQ(data_bytes, 35022u);
    EXPECT_EQ(image.segments.back().data.size() % 2, 1u);  // ends on the fill byte
}

// The image names the version the programs' texts give it: in its version
// string and as its device descriptor's BCD release (A.B.C is 0x0ABC).
TEST(BundledFirmwareFile, CarriesTheVersionTheProgramsName)
{
    const std::string version = kBundledFirmwareVersion;
    // The digits are picked by position below, so the version must have the form A.B.C with one
    // digit each.
    ASSERT_EQ(version.size(), 5u) << version;
    // The closing NUL is part of the search, so a longer version that merely begins with this one
    // does not match.
    const std::string version_string = "ORV application " + version + '\0';
    const std::string descriptor_ids = {'\xD8', '\x04', '\x92', '\xFD'};  // 04D8:FD92, then the release
    // The release is stored low byte first: "3.1.7" gives 0x17 and then 0x03, which reads as
    // 0x0317.
    const char release[] = {static_cast<char>((version[2] - '0') << 4 | (version[4] - '0')),
                            static_cast<char>(version[0] - '0')};
    std::size_t strings = 0;
    std::size_t descriptors = 0;
    for (const auto& segment : bundled_image().segments) {
        const std::string bytes(segment.data.begin(), segment.data.end());
        strings += bytes.find(version_string) != std::string::npos ? 1 : 0;
        const std::size_t ids = bytes.find(descriptor_ids);
        if (ids != std::string::npos) {
            ++descriptors;
            // The four bytes found guarantee that ids + 4 is at most the size, so substr cannot
            // throw; a release cut off by the segment's end just compares unequal.
            EXPECT_EQ(bytes.substr(ids + 4, 2), std::string(release, 2)) << "the descriptor's release";
        }
    }
    EXPECT_EQ(strings, 1u) << "\"ORV application " << version << "\" is not in the image once";
    EXPECT_EQ(descriptors, 1u);
}

// The copy compiled into the command-line program is the file, byte for byte.
TEST(BundledFirmwareFile, EmbeddedCopyIsTheFile)
{
    // Without this check, an unreadable file and an empty embedded copy would pass as equal.
    ASSERT_FALSE(bundled_text().empty()) << "cannot read " << ORV_BUNDLED_HEX;
    EXPECT_EQ(bundled_firmware().size(), bundled_text().size());
    EXPECT_TRUE(bundled_firmware() == bundled_text());  // not EXPECT_EQ: 98 KB in a failure message
}

// Flashes a board without faults and compares both its final memory and its packet counts with
// values worked out from the image alone, not from what the host reports.
TEST(BundledFirmwareFlash, LandsInProgramMemoryByteForByte)
{
    const FirmwareImage& image = bundled_image();
    const Traffic traffic = expected_traffic(image);
    VirtualClock clock;
    SimBootloader board(clock);
    auto link = board.open();
    std::vector<float> fractions;
    flash_image(image, *link, [&](float fraction, const std::string&) { fractions.push_back(fraction); });

    // Comparing through first_difference keeps a failure message to one index instead of two dumps
    // of 126976 bytes.
    EXPECT_EQ(
        first_difference(board.read_memory(kProgramStart, kProgramLength), expected_program_memory(image)),
        -1);
    EXPECT_THAT(board.violations(), IsEmpty());
    EXPECT_EQ(board.packets_received(), traffic.packets.size());
    EXPECT_EQ(board.command_count(BootloaderCommand::Erase), 1u);
    // Every programmed chunk is read back exactly once.
    EXPECT_EQ(board.command_count(BootloaderCommand::GetData),
              board.command_count(BootloaderCommand::Program));
    EXPECT_EQ(board.command_count(BootloaderCommand::Reset), 1u);
    EXPECT_FALSE(board.attached());
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0f);
    RecordProperty("nominal_ms", static_cast<int>(clock.now().count() / 1000));
}

// Runs the whole flash once per fault and checks the stage, text and address of the error, and
// that the host sends nothing more after it.
TEST(BundledFirmwareFlash, EachFaultEndsWithItsError)
{
    const FirmwareImage& image = bundled_image();
    const Traffic t = expected_traffic(image);
    // These picks lie well inside their phases, so the faults strike after many good packets, not
    // just at the first one. nth counts from zero, so this is the 301st Program packet.
    const auto program = t.nth(BootloaderCommand::Program, 300);
    const auto complete = t.nth(BootloaderCommand::ProgramComplete, 2);
    const auto get_data = t.nth(BootloaderCommand::GetData, 400);
    // Faults drop answers by answer number, not packet number, and Erase, Program and
    // ProgramComplete have none. The two queries are answers 0 and 1, so GetData number 400 is
    // answer 402.
    const auto answer_of = [&](std::size_t packet) {
        return static_cast<std::uint64_t>(
            std::find(t.answered_packet.begin(), t.answered_packet.end(), packet)
            - t.answered_packet.begin());
    };
    const auto at = [&](std::size_t packet) { return t.packets[packet].address; };

    struct Case {
        const char* name;
        Faults faults;
        std::optional<BootloaderStage> stage;  // empty: the run succeeds
        const char* message;
        std::uint32_t address;
        std::size_t last_packet;  // the packet after which the host stopped
    };
    // Packets 0, 1 and 2 are the query, the erase and the query that waits for it; the last packet
    // is Reset and the one before it the final GetData. A verify error carries the start of its
    // chunk, not the address of the bad byte: corrupting at(get_data) + 1 reports at(get_data).
    // The fill byte at 0x98E7 belongs to the final chunk. A failed reset write is no error, as the
    // image is already verified by then.
    const std::vector<Case> cases = {
        {"query write", {.fail_write_packet = 0}, BootloaderStage::Query, "query send failed", 0, 0},
        {"query answer", {.drop_answer = 0}, BootloaderStage::Query, "no query response", 0, 0},
        {"erase write", {.fail_write_packet = 1}, BootloaderStage::Erase, "erase send failed", 0, 1},
        {"erase-wait write",
         {.fail_write_packet = 2},
         BootloaderStage::Erase,
         "erase-wait query failed",
         0,
         2},
        {"erase-wait answer", {.drop_answer = 1}, BootloaderStage::Erase, "erase-wait query failed", 0, 2},
        {"slow erase",
         {.erase_time = std::chrono::milliseconds(5200)},
         BootloaderStage::Erase,
         "erase-wait query failed",
         0,
         2},
        {"program write",
         {.fail_write_packet = program},
         BootloaderStage::Program,
         "program send failed",
         at(program),
         program},
        {"unplugged while programming",
         {.unplug_at_packet = program},
         BootloaderStage::Program,
         "program send failed",
         at(program),
         program},
        {"program-complete write",
         {.fail_write_packet = complete},
         BootloaderStage::Program,
         "program-complete send failed",
         at(complete),
         complete},
        {"get-data write",
         {.fail_write_packet = get_data},
         BootloaderStage::GetData,
         "get-data send failed",
         at(get_data),
         get_data},
        {"get-data answer",
         {.drop_answer = answer_of(get_data)},
         BootloaderStage::GetData,
         "no get-data response",
         at(get_data),
         get_data},
        {"corrupt byte",
         {.corrupt_address = at(get_data) + 1},
         BootloaderStage::Verify,
         "verify mismatch",
         at(get_data),
         get_data},
        {"corrupt fill byte",
         {.corrupt_address = 0x98E7},
         BootloaderStage::Verify,
         "verify mismatch",
         at(t.packets.size() - 2),
         t.packets.size() - 2},
        {"reset write",
         {.fail_write_packet = t.packets.size() - 1},
         std::nullopt,
         "",
         0,
         t.packets.size() - 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock and board for each case keep packet numbers, counts and flash contents from
        // carrying over.
        VirtualClock clock;
        SimBootloader board(clock);
        board.set_faults(c.faults);
        auto link = board.open();
        try {
            flash_image(image, *link, [](float, const std::string&) {});
            // Reached only when flash_image returns normally, which just the reset case expects.
            EXPECT_FALSE(c.stage) << "no error";
        } catch (const BootloaderError& error) {
            // Guards the dereference of c.stage below. As an ASSERT it leaves the whole test, so
            // the cases after it do not run.
            ASSERT_TRUE(c.stage) << error.what();
            EXPECT_EQ(error.stage, *c.stage);
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_EQ(error.address, c.address);
        }
        // last_packet is an index, hence the + 1. A packet whose write fails is counted too: the
        // first case expects 1.
        EXPECT_EQ(board.packets_received(), c.last_packet + 1) << "packets after the failure";
        EXPECT_THAT(board.violations(), IsEmpty());
        // A run that ends in an error must not have reset the board. The reset case is left out
        // because there the host does get as far as that packet.
        if (c.stage) {
            EXPECT_EQ(board.command_count(BootloaderCommand::Reset), 0u);
        }
    }
}

}  // namespace
}  // namespace orv
