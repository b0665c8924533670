// The check orv-usb-board makes of its memory after an update in the VM: what
// program memory must hold, and how a dump is compared with it.
#include "sim/sim_bootloader.hpp"
#include "sim/program_memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace orv::sim::usb {
namespace {

// Tests how a firmware image is laid out as the bytes that program memory should hold, how a dump
// is compared with those bytes, and how a read is checked for gaps, repeats and strays. The images
// are built by hand from segments, often with rising byte values, so that a byte's value tells
// where it came from. The buffers follow the order of the region list, not of the addresses, and
// several tests list a higher region first to show it. The last test checks the data file used by
// a scenario in the VM.
std::vector<std::uint8_t> run(std::uint8_t first, std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TEST(ExpectedProgramMemory, KeepsOnlyTheBytesInsideProgramMemory)
{
    const std::vector<MemoryRegion> regions = default_memory_map();  // program memory 0x1000..0x1FFFF
    FirmwareImage image;
    // Half of the segment lies below 0x1000, so the first byte kept is 0x10 + 16 = 0x20, at offset
    // 0 of the buffer.
    image.segments.push_back({0x0FF0, run(0x10, 32)});    // 16 below, 16 inside
    // Its offset in the buffer is 0x1FFF0 - 0x1000 = 0x1EFF0; the 16 bytes from 0x20000 on must be
    // dropped.
    image.segments.push_back({0x1FFF0, run(0xA0, 32)});   // 16 inside, 16 past the end
    image.segments.push_back({0x800000, run(0x60, 16)});  // far above
    image.segments.push_back({0xF00000, run(0x01, 16)});  // EEPROM: not program memory

    const std::vector<std::uint8_t> memory = expected_program_memory(image, regions);
    // 0x20000 - 0x1000 = 0x1F000 bytes. An assertion, because the loop below indexes up to the
    // end.
    ASSERT_EQ(memory.size(), 0x1F000u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(memory[i], 0x20 + i) << i;
        EXPECT_EQ(memory[0x1EFF0 + i], 0xA0 + i) << i;
    }
    // Bytes that no segment sets read 0xFF, and none of the 32 bytes kept has that value. The
    // count therefore finds any byte from outside that landed somewhere else.
    std::size_t programmed = 0;
    for (const std::uint8_t byte : memory)
        programmed += byte != 0xFF;
    EXPECT_EQ(programmed, 32u);
}

TEST(ExpectedProgramMemory, LaterSegmentsWinAndRegionsFollowEachOther)
{
    // Only the regions of type 1 count, 4 + 4 = 8 bytes. The one at 0x100 is listed first and
    // fills offsets 0 to 3; the one at 0x0 fills 4 to 7.
    const std::vector<MemoryRegion> regions = {{1, 0x100, 4}, {2, 0x200, 4}, {1, 0x0, 4}};
    FirmwareImage image;
    image.segments.push_back({0x100, {1, 2, 3, 4}});
    // Overlaps the segment before it: 0x102 is offset 2, where 9 replaces 3.
    image.segments.push_back({0x102, {9}});
    // 0x2 is offset 4 + 2 = 6, so offsets 4 and 5 stay 0xFF.
    image.segments.push_back({0x2, {7, 8}});
    // Lies in the region of type 2 and must leave no trace in the result.
    image.segments.push_back({0x200, {5, 5}});

    EXPECT_EQ(program_memory_size(regions), 8u);
    EXPECT_EQ(expected_program_memory(image, regions),
              (std::vector<std::uint8_t>{1, 2, 9, 4, 0xFF, 0xFF, 7, 8}));
}

TEST(CompareProgramMemory, NamesTheFirstDifferenceByDeviceAddress)
{
    const std::vector<MemoryRegion> regions = {{1, 0x100, 4}, {1, 0x0, 4}};
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8};

    MemoryComparison same = compare_program_memory(expected, expected, regions);
    EXPECT_EQ(same.differing, 0u);
    EXPECT_EQ(describe(same), "matches");

    std::vector<std::uint8_t> dump = expected;
    dump[5] = 0x60;
    dump[7] = 0x80;
    // The dump comes first and the expected bytes second; swapped, the text would name the two
    // values the wrong way round.
    const MemoryComparison two = compare_program_memory(dump, expected, regions);
    EXPECT_EQ(two.differing, 2u);
    // The address is optional, so it is checked before it is read.
    ASSERT_TRUE(two.first_address);
    EXPECT_EQ(*two.first_address, 0x1u);  // offset 5: the second region's second byte
    EXPECT_EQ(describe(two), "2 bytes differ, the first at 0x00000001: 0x60 instead of 0x06");
}

TEST(CompareProgramMemory, ADumpOfAnotherSizeDiffers)
{
    const std::vector<MemoryRegion> regions = {{1, 0x100, 4}};
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4};

    // The two bytes present match, so the count of 2 comes from the missing ones alone.
    const MemoryComparison shorter = compare_program_memory({1, 2}, expected, regions);
    EXPECT_EQ(shorter.differing, 2u);
    EXPECT_EQ(describe(shorter), "2 bytes differ: the dump has the wrong size");

    // Bytes beyond the expected end count as well: one too many is one difference.
    const MemoryComparison longer = compare_program_memory({1, 2, 3, 4, 5}, expected, regions);
    EXPECT_EQ(longer.differing, 1u);
    EXPECT_EQ(compare_program_memory({}, expected, regions).differing, 4u);
}

TEST(WholeProgramMemory, AReadOfEveryRegionOnceIsWhole)
{
    const std::vector<MemoryRegion> regions = {{1, 0x100, 4}, {2, 0x200, 4}, {1, 0x0, 4}};
    FirmwareImage read;
    read.segments.push_back({0x100, {1, 2, 3, 4}});
    // The region at 0x200 is not read at all, and the read still counts as whole, because its type
    // is not program memory.
    read.segments.push_back({0x0, {5, 6, 7, 8}});
    EXPECT_EQ(whole_program_memory_problem(read, regions), "");
}

TEST(WholeProgramMemory, NamesBytesOutsideTwiceAndMissing)
{
    const std::vector<MemoryRegion> regions = {{1, 0x100, 4}, {2, 0x200, 4}, {1, 0x0, 4}};
    FirmwareImage read;
    // Covers 0x100 to 0x104. The 9 at 0x104 and the byte at 0x200 make the two bytes outside.
    read.segments.push_back({0x100, {1, 2, 3, 4, 9}});  // one past the region
    read.segments.push_back({0x200, {1}});              // EEPROM: not program memory
    // Has the same value as before at 0x102; giving an address twice is reported even when both
    // values agree.
    read.segments.push_back({0x102, {3}});              // again
    read.segments.push_back({0x0, {5, 6}});             // 0x2 and 0x3 missing
    EXPECT_EQ(whole_program_memory_problem(read, regions),
              "2 bytes outside program memory, the first at 0x00000104; "
              "1 bytes given more than once, the first at 0x00000102; "
              "2 bytes of program memory missing, the first at 0x00000002");
    // The first missing byte is the first in the order of the regions, so 0x100 is named and not
    // 0x0.
    EXPECT_EQ(whole_program_memory_problem(FirmwareImage{}, regions),
              "8 bytes of program memory missing, the first at 0x00000100");
}

// The VM's "edges" scenario counts on this file: data below, across the end
// of and far above program memory, 48 bytes of it outside.
TEST(EdgesHex, HoldsDataOnEveryEdgeOfProgramMemory)
{
    std::ifstream in(ORV_USB_EDGES_HEX, std::ios::binary);
    ASSERT_TRUE(in) << ORV_USB_EDGES_HEX;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const FirmwareImage image = parse_intel_hex(text.data(), text.size());
    const std::vector<MemoryRegion> regions = default_memory_map();

    std::size_t total = 0;
    for (const FirmwareSegment& segment : image.segments)
        total += segment.data.size();
    std::size_t inside = 0;
    // Counts by value, so a 0xFF in the file's data inside program memory would be taken for a
    // byte outside.
    for (const std::uint8_t byte : expected_program_memory(image, regions))
        inside += byte != 0xFF;
    // The file holds 96 bytes in all: 48 outside and 48 inside.
    EXPECT_EQ(total - inside, 48u);
    EXPECT_EQ(inside, 48u);  // 32 at 0x2000, 16 up to the end of program memory
}

}  // namespace
}  // namespace orv::sim::usb
