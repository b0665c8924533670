// Reading a board back and comparing it with a file, against the simulated bootloader.
#include "bootloader/read_back.hpp"

#include "firmware/intel_hex_writer.hpp"
#include "sim/sim_bootloader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(seed + 5 * i);
    return out;
}

class ReadBack : public ::testing::Test {
protected:
    void flash(const FirmwareImage& image)
    {
        auto transport = device.open();
        flash_image(image, *transport, ignore);
        device.attach();  // the Reset ended the session: the board restarts into its bootloader
    }

    sim::VirtualClock clock;
    sim::SimBootloader device{clock};
    ProgressCallback ignore = [](float, const std::string&) {};
    const FirmwareImage image{{{0x1000, bytes(100, 1)}, {0x2001, bytes(33, 2)}, {0xF00000, bytes(16, 3)}}};
};

TEST_F(ReadBack, ReadsEveryProgramMemoryByteAndResets)
{
    flash(image);
    auto transport = device.open();
    const FirmwareImage read = read_program_memory(*transport, ignore);

    ASSERT_EQ(read.segments.size(), 1u);  // the default map has one program-memory region
    EXPECT_EQ(read.segments[0].address, 0x1000u);
    EXPECT_EQ(read.segments[0].data, device.read_memory(0x1000, 0x1F000));
    EXPECT_EQ(device.command_count(BootloaderCommand::Reset), 2u);
    EXPECT_EQ(device.command_count(BootloaderCommand::Erase), 1u);

    // Written out and parsed again: the same bytes.
    const std::string text = to_intel_hex(read);
    const FirmwareImage parsed = parse_intel_hex(text.data(), text.size());
    std::vector<std::uint8_t> joined;
    for (const FirmwareSegment& s : parsed.segments)
        joined.insert(joined.end(), s.data.begin(), s.data.end());
    EXPECT_EQ(parsed.segments.front().address, 0x1000u);
    EXPECT_EQ(joined, read.segments[0].data);
}

TEST_F(ReadBack, LostAnswerFailsAtItsAddress)
{
    device.set_faults({.drop_answer = 3});  // the query, then the third GetData
    auto transport = device.open();
    try {
        read_program_memory(*transport, ignore);
        FAIL() << "read_program_memory returned";
    } catch (const BootloaderError& e) {
        EXPECT_EQ(e.stage, BootloaderStage::GetData);
        EXPECT_EQ(e.address, 0x1000u + 2 * 56);
        EXPECT_STREQ(e.what(), "no get-data response");
    }
}

TEST(ReadBackLimits, ImplausiblyLargeMapIsRefusedBeforeReading)
{
    sim::VirtualClock clock;
    sim::SimBootloader device(clock, {.regions = {{1, 0x0, 0x2000000}}});
    auto transport = device.open();
    try {
        read_program_memory(*transport, [](float, const std::string&) {});
        FAIL() << "read_program_memory returned";
    } catch (const BootloaderError& e) {
        EXPECT_EQ(e.stage, BootloaderStage::Query);
        EXPECT_STREQ(e.what(), "program memory too large to read");
    }
    EXPECT_EQ(device.command_count(BootloaderCommand::GetData), 0u);
}

TEST_F(ReadBack, VerifyOfTheSameImageWritesNothing)
{
    flash(image);
    auto transport = device.open();
    EXPECT_NO_THROW(verify_image(image, *transport, ignore));
    EXPECT_EQ(device.command_count(BootloaderCommand::Erase), 1u);
    EXPECT_EQ(device.command_count(BootloaderCommand::Program), 3u);  // those of the flash alone
    EXPECT_EQ(device.command_count(BootloaderCommand::Reset), 2u);
}

// Data running from 0xFFF1 across 0x10000, split there by an address record:
// the odd first segment's fill byte lands on the second one's first byte.
TEST_F(ReadBack, SegmentSplitAtAnOddLengthFlashesAndVerifies)
{
    const FirmwareImage split{{{0xFFF1, bytes(15, 1)}, {0x10000, bytes(16, 2)}}};
    EXPECT_NO_THROW(flash(split));
    std::vector<std::uint8_t> joined = split.segments[0].data;
    joined.insert(joined.end(), split.segments[1].data.begin(), split.segments[1].data.end());
    EXPECT_EQ(device.read_memory(0xFFF1, 31), joined);
    auto transport = device.open();
    EXPECT_NO_THROW(verify_image(split, *transport, ignore));
}

// The first differing byte's own address, not its chunk's; the board is
// reset and keeps what it had.
TEST_F(ReadBack, VerifyNamesTheFirstDifferingAddress)
{
    flash(image);
    FirmwareImage other = image;
    other.segments[0].data[70] ^= 0xFF;
    other.segments[0].data[90] ^= 0xFF;
    const std::vector<std::uint8_t> before = device.read_memory(0x1000, 0x1F000);
    auto transport = device.open();
    try {
        verify_image(other, *transport, ignore);
        FAIL() << "verify_image returned";
    } catch (const BootloaderError& e) {
        EXPECT_EQ(e.stage, BootloaderStage::Verify);
        EXPECT_EQ(e.address, 0x1000u + 70);
    }
    EXPECT_EQ(device.command_count(BootloaderCommand::Reset), 2u);
    EXPECT_EQ(device.read_memory(0x1000, 0x1F000), before);
}

}  // namespace
}  // namespace orv
