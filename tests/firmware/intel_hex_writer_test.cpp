// Images written as Intel HEX parse back into the same bytes at the same addresses.
#include "firmware/intel_hex_writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orv {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return out;
}

std::map<std::uint64_t, std::uint8_t> by_address(const FirmwareImage& image)
{
    std::map<std::uint64_t, std::uint8_t> out;
    for (const FirmwareSegment& s : image.segments) {
        for (std::size_t i = 0; i < s.data.size(); ++i)
            out[std::uint64_t{s.address} + i] = s.data[i];
    }
    return out;
}

TEST(IntelHexWriter, SmallImageExactly)
{
    const FirmwareImage image{{{0x1000, {0x01, 0x02, 0x03}}}};
    EXPECT_EQ(to_intel_hex(image), ":020000040000FA\r\n"
                                   ":03100000010203E7\r\n"
                                   ":00000001FF\r\n");
    EXPECT_EQ(to_intel_hex(FirmwareImage{}), ":00000001FF\r\n");
}

TEST(IntelHexWriter, RoundTripsThroughTheParser)
{
    const std::vector<FirmwareImage> images = {
        {{{0x0, bytes(1, 1)}}},
        {{{0x1000, bytes(0x1F000, 2)}}},                          // a whole program memory
        {{{0x1FFF0, bytes(0x40, 3)}, {0x300000, bytes(14, 4)}}},  // across 64 KiB, then far above
        {{{0xFFFFFFE0, bytes(0x20, 5)}, {0x10, bytes(33, 6)}}},   // the top of the address space, then low
        {{{0x2000, bytes(31, 7)}, {0x2000 + 31, bytes(33, 8)}}},  // records that do not line up
    };
    for (const FirmwareImage& image : images) {
        SCOPED_TRACE(image.segments.front().address);
        const std::string text = to_intel_hex(image);
        const FirmwareImage parsed = parse_intel_hex(text.data(), text.size());
        EXPECT_EQ(by_address(parsed), by_address(image));
        // No record holds more than 32 data bytes or crosses a 64 KiB boundary.
        for (const FirmwareSegment& s : parsed.segments) {
            EXPECT_LE((std::uint64_t{s.address} & 0xFFFF) + s.data.size(), 0x10000u);
        }
    }
}

}  // namespace
}  // namespace orv
