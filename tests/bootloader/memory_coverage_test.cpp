// Which image bytes fall outside the board's program memory.
#include "bootloader/memory_coverage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

// The fill value plays no part in the expected ranges, which hold only addresses. A size of 0
// gives a segment that has an address but no bytes.
FirmwareSegment segment(std::uint32_t address, std::size_t size)
{
    return {address, std::vector<std::uint8_t>(size, 0xA5)};
}

TEST(ImageRanges, MergesOverlapsAndSortsButKeepsTouchingRangesApart)
{
    // 0x1000 to 0x1020 overlaps 0x1010 to 0x1030, so the two become one range, while 0x2010 is
    // both the end of one range and the start of the next and joins nothing. The empty segment at
    // 0x3000 leaves no range. The last end is 0x100000000, one past the largest 32-bit address, so
    // range ends need a wider type.
    const FirmwareImage image{{segment(0x2000, 0x10), segment(0x1000, 0x20), segment(0x1010, 0x20),
                               segment(0x2010, 0x8), segment(0x3000, 0), segment(0xFFFFFFF0, 0x10)}};
    EXPECT_EQ(image_ranges(image),
              (std::vector<AddressRange>{
                  {0x1000, 0x1030}, {0x2000, 0x2010}, {0x2010, 0x2018}, {0xFFFFFFF0, 0x100000000}}));
    EXPECT_TRUE(image_ranges(FirmwareImage{}).empty());
}

// Ranges are half-open, with the end address excluded. The name becomes part of the test's name,
// so it must be unique and made of letters, digits or underscores.
struct OutsideCase {
    std::string name;
    std::vector<MemoryRegion> regions;
    std::vector<AddressRange> ranges;
    std::vector<AddressRange> outside;
};

class OutsideProgramMemory : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(OutsideProgramMemory, LeavesExactlyTheBytesNoProgramRegionHolds)
{
    const OutsideCase& c = GetParam();
    EXPECT_EQ(outside_program_memory(c.ranges, c.regions), c.outside);
}

// The fields are type, address and length, so this region ends before 0x1000 + 0x1F000 = 0x20000.
const MemoryRegion kFlash{1, 0x1000, 0x1F000};

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideProgramMemory,
    ::testing::Values(
        OutsideCase{"AllInside", {kFlash}, {{0x1000, 0x1100}, {0x1FF00, 0x20000}}, {}},
        OutsideCase{"BelowAcrossTheEndAndFarAbove",
                    {kFlash},
                    {{0x0F00, 0x1010}, {0x1FFF0, 0x20010}, {0x30000000, 0x30000010}},
                    {{0x0F00, 0x1000}, {0x20000, 0x20010}, {0x30000000, 0x30000010}}},
        // EEPROM and configuration regions take no image bytes.
        OutsideCase{"OtherRegionTypesHoldNothing",
                    {kFlash, {2, 0xF00000, 0x100}, {3, 0x300000, 14}},
                    {{0xF00000, 0xF00010}, {0x300000, 0x30000E}},
                    {{0xF00000, 0xF00010}, {0x300000, 0x30000E}}},
        OutsideCase{"GapBetweenRegionsListedOutOfOrder",
                    {{1, 0x3000, 0x1000}, {1, 0x1000, 0x1000}},
                    {{0x1F00, 0x3100}},
                    {{0x2000, 0x3000}}},
        OutsideCase{"OverlappingRegions",
                    {{1, 0x1000, 0x800}, {1, 0x1400, 0x800}},
                    {{0x1000, 0x2000}},
                    {{0x1C00, 0x2000}}},
        OutsideCase{"NoProgramMemoryAtAll", {{2, 0x1000, 0x1000}}, {{0x1000, 0x1010}}, {{0x1000, 0x1010}}},
        OutsideCase{
            "RegionToTheTopOfTheAddressSpace", {{1, 0xFFFFFF00, 0x100}}, {{0xFFFFFFF0, 0x100000000}}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(TotalSize, SumsTheRanges)
{
    // Each range spans 0x10 bytes. The second one's end does not fit in 32 bits, so its size comes
    // out right only if the subtraction is done on the wide values.
    EXPECT_EQ(total_size({{0x1000, 0x1010}, {0xFFFFFFF0, 0x100000000}}), 0x20u);
    EXPECT_EQ(total_size({}), 0u);
}

}  // namespace
}  // namespace orv
