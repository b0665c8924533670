/*
 * Checks the search for addresses that two data records fill with different bytes. conflict_of
 * parses a text, notes the place of each data record through the parser's observer and hands these
 * notes to first_conflict together with the image. The answer is the lowest conflicting address
 * with the lines of two records, or nothing if overlapping bytes agree. The last two tests check
 * the observer itself: the lines, addresses and bytes it is given, and that using it leaves the
 * image as it was.
 */
#include "firmware/overlaps.hpp"

#include "firmware/intel_hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex_byte(unsigned value)
{
    const char* digits = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// Ends each record with CR LF, so texts are made by plain concatenation and each call adds one
// line to the parser's count.
std::string rec(unsigned type, unsigned offset, const Bytes& data)
{
    Bytes bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string text = ":";
    for (const auto b : bytes) {
        sum += b;
        text += hex_byte(b);
    }
    // The outer mask matters when the sum is a multiple of 256: 0x100 - 0 must give 00.
    return text + hex_byte((0x100 - (sum & 0xFF)) & 0xFF) + "\r\n";
}

// The offset has 16 bits; higher addresses need a linear or segment record before it.
std::string data(unsigned offset, const Bytes& bytes) { return rec(0x00, offset, bytes); }
// Takes the upper 16 bits of the address: linear(0x0001) sets the base to 0x10000.
std::string linear(unsigned upper)
{
    return rec(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
// Takes a base that counts in units of 16 bytes: segment(0x1000) also sets 0x10000.
std::string segment(unsigned base)
{
    return rec(0x02, 0, {static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base)});
}

Bytes counting(std::uint8_t first, std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

std::optional<orv::Conflict> conflict_of(const std::string& text)
{
    orv::DataRecords records;
    const orv::FirmwareImage image = orv::parse_intel_hex(
        text.data(), text.size(),
        [&](std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes) {
            // Notes only where the record lies and how long it is. The bytes are left to the
            // image, so both must come from the same parse.
            records.add(line, address, bytes.size());
        });
    return orv::first_conflict(std::move(records), image);
}

struct ConflictCase {
    const char* name;
    std::string text;
    // Empty where no conflict is expected. Otherwise it holds the address, then the smaller and
    // the larger line number.
    std::optional<orv::Conflict> expected;
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

std::vector<ConflictCase> conflict_cases()
{
    const Bytes sixteen = counting(0x10, 16);  // 0x10..0x1F at offsets 0..15
    Bytes inner = counting(0x14, 4);           // sixteen's bytes 4..7 ...
    inner[2] = 0xEE;                           // ... but for offset 6
    Bytes late = counting(0x11, 15);           // sixteen from offset 1 ...
    late[9] = 0xEE;                            // ... differing at 0x0A
    Bytes early = counting(0x14, 4);           // sixteen from offset 4 ...
    early[0] = 0xEE;                           // ... differing at 0x04
    Bytes top = counting(0x14, 12);            // from 0xFFFFFFFC, sixteen's tail ...
    top[6] = 0xEE;                             // ... differing at 0x100000002
    return {
        {"NoOverlap", data(0x0000, {1, 2, 3, 4}) + data(0x0010, {5, 6, 7, 8}), std::nullopt},
        {"OverlapWithTheSameBytesIsAllowed", data(0x0000, {1, 2, 3, 4}) + data(0x0002, {3, 4, 5, 6}),
         std::nullopt},
        {"AdjacentRecordsDoNotOverlap", data(0x0000, {1, 2, 3, 4}) + data(0x0004, {9, 9, 9, 9}),
         std::nullopt},
        {"ConflictInTheMiddle", data(0x0000, counting(1, 8)) + data(0x0004, {5, 6, 0xFF, 8}),
         orv::Conflict{0x0006, 1, 2}},
        // The record starting first conflicts higher up; the lowest address wins,
        // whatever the order of the text.
        {"LowestOfSeveralConflictsWins",
         data(0x0004, early) + data(0x0001, late) + data(0x0000, sixteen) + data(0x0030, {1})
             + data(0x0030, {2}),
         orv::Conflict{0x0004, 1, 3}},
        {"RecordInsideAnother", data(0x0000, sixteen) + data(0x0004, inner), orv::Conflict{0x0006, 1, 2}},
        {"RecordInsideAnotherComingFirst", data(0x0004, inner) + data(0x0000, sixteen),
         orv::Conflict{0x0006, 1, 2}},
        // 0x10000..0x10003 from line 2; line 4 reaches 0x10001 from below.
        {"OverlapAcrossLinearAddressRecords",
         linear(0x0001) + data(0x0000, {0xA0, 0xA1, 0xA2, 0xA3}) + linear(0x0000)
             + data(0xFFFE, {1, 2, 0xA0, 0x55}),
         orv::Conflict{0x10001, 2, 4}},
        // Segment 0x1000 puts offset 0x0010 at 0x10010, as linear 0x0001 does.
        {"OverlapAcrossSegmentAndLinearAddressRecords",
         segment(0x1000) + data(0x0010, {1, 2, 3, 4}) + linear(0x0001) + data(0x0012, {3, 9}),
         orv::Conflict{0x10013, 2, 4}},
        {"SegmentOverlapWithTheSameBytesIsAllowed",
         segment(0x1000) + data(0x0010, {1, 2, 3, 4}) + linear(0x0001) + data(0x0012, {3, 4}), std::nullopt},
        // Line 2 overlaps line 3 with the same bytes; only line 1 differs from line 3.
        {"OnlyTheFirstAndThirdConflict",
         data(0x0000, counting(1, 8)) + data(0x0008, {0xA, 0xB, 0xC, 0xD})
             + data(0x0006, {7, 0x55, 0xA, 0xB}),
         orv::Conflict{0x0007, 1, 3}},
        {"DeepOverlapOfTheSameBytes",
         data(0x0000, sixteen) + data(0x0000, sixteen) + data(0x0000, sixteen) + data(0x0001, late)
             + data(0x0000, sixteen),
         orv::Conflict{0x000A, 1, 4}},
        {"ConflictPastTheTopOfTheAddressSpace", linear(0xFFFF) + data(0xFFF8, sixteen) + data(0xFFFC, top),
         orv::Conflict{0x100000002, 2, 3}},
    };
}

class FirstConflict : public testing::TestWithParam<ConflictCase> {};

TEST_P(FirstConflict, FindsTheLowestConflictingAddress)
{
    const std::optional<orv::Conflict> found = conflict_of(GetParam().text);
    // Stops unless both or neither hold a conflict, so the checks below can read expected whenever
    // found is set.
    ASSERT_EQ(found.has_value(), GetParam().expected.has_value())
        << (found ? "found a conflict at " + std::to_string(found->address) : std::string("found none"));
    if (found) {
        EXPECT_EQ(found->address, GetParam().expected->address);
        EXPECT_EQ(found->first_line, GetParam().expected->first_line);
        EXPECT_EQ(found->second_line, GetParam().expected->second_line);
    }
}

INSTANTIATE_TEST_SUITE_P(Overlaps, FirstConflict, testing::ValuesIn(conflict_cases()),
                         [](const testing::TestParamInfo<ConflictCase>& info) {
                             return std::string(info.param.name);
                         });

// One call of the observer, with the bytes copied so that the list can be compared after the
// parse.
struct Seen {
    std::int32_t line;
    std::uint32_t address;
    Bytes bytes;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << "{line " << seen.line << ", 0x" << std::hex << seen.address << std::dec << ", "
        << seen.bytes.size() << " bytes}";
}

// Lines as the parser counts them: a blank-only line counts, an empty piece
// between line feeds does not; the error after the records tells the count.
TEST(IntelHexRecordObserver, SeesEveryDataRecordWithItsLineAndFullAddress)
{
    const std::string text = data(0x0100, {1, 2}) + "\n\n" + linear(0x0002) + "  \t\r\n" + data(0x0010, {3})
                             + rec(0x05, 0, {0, 0, 0, 0}) + data(0x0011, {}) + "\n" + segment(0x1234)
                             + data(0xFFFF, {4, 5}) + ":0100000000FE\r\n";
    std::vector<Seen> seen;
    // Stays 0 if nothing is thrown, which the last check would then report.
    std::int32_t error_line = 0;
    try {
        orv::parse_intel_hex(
            text.data(), text.size(),
            [&](std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes) {
                seen.push_back({line, address, Bytes(bytes.begin(), bytes.end())});
            });
    } catch (const orv::HexParseError& error) {
        error_line = error.line;
    }
    // Records read before the error have been observed although the parse fails, and the one
    // without data is among them. The last address is the segment base 0x12340 plus the offset,
    // 0x2233F.
    const std::vector<Seen> expected{
        {1, 0x0100, {1, 2}},
        {4, 0x20010, {3}},
        {6, 0x20011, {}},
        {8, 0x12340 + 0xFFFF, {4, 5}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(error_line, 9);
}

TEST(IntelHexRecordObserver, GivesTheSameImageAndNothingPastTheEnd)
{
    // Four data records, the last of them after the end record, so the observer must be called
    // three times.
    const std::string text = data(0x0000, {1, 2}) + data(0x0002, {3}) + linear(0x0001) + data(0x0000, {4})
                             + rec(0x01, 0, {}) + data(0x0040, {5});
    int records = 0;
    const orv::FirmwareImage observed =
        orv::parse_intel_hex(text.data(), text.size(),
                             [&](std::int32_t, std::uint32_t, std::span<const std::uint8_t>) { ++records; });
    const orv::FirmwareImage plain = orv::parse_intel_hex(text.data(), text.size());
    EXPECT_EQ(records, 3);
    // A different count ends the test, so the loop cannot index past the observed segments.
    ASSERT_EQ(observed.segments.size(), plain.segments.size());
    for (std::size_t i = 0; i < plain.segments.size(); ++i) {
        EXPECT_EQ(observed.segments[i].address, plain.segments[i].address);
        EXPECT_EQ(observed.segments[i].data, plain.segments[i].data);
    }
}

}  // namespace
