/*
 * Feeds Intel HEX texts to the parser and compares the segments, or the error, with what is
 * expected. Most texts are put together by rec, which computes a matching checksum, so a case goes
 * wrong only in the way it means to. Two tables drive the accepted and rejected texts; single
 * tests then cover the record types, large pages, copies of the error and the helpers that turn a
 * parser line into an editor's line. The last tests check how far the parser reads and what it
 * reports about its progress.
 */
#include "firmware/intel_hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using namespace std::string_literals;
using orv::HexErrorKind;
using Bytes = std::vector<std::uint8_t>;

// Holds the address and bytes of one segment in a form that can be compared with == and printed
// when a test fails.
struct Seg {
    std::uint32_t address;
    Bytes data;
    bool operator==(const Seg&) const = default;
};

void PrintTo(const Seg& seg, std::ostream* os)
{
    *os << "{0x" << std::hex << seg.address << std::dec << ", " << seg.data.size() << " bytes:";
    // The cast makes the stream print a number, where a std::uint8_t would come out as a
    // character. There is no padding, so 0x0A prints as "a".
    for (const auto b : seg.data)
        *os << ' ' << std::hex << static_cast<int>(b) << std::dec;
    *os << '}';
}

// Keeps the parser's segments in their order and as they were split, since the tests check both.
std::vector<Seg> segments_of(const orv::FirmwareImage& image)
{
    std::vector<Seg> out;
    for (const auto& s : image.segments)
        out.push_back({s.address, s.data});
    return out;
}

// Passes the length along with the pointer, so a zero byte in the text reaches the parser. A
// HexParseError goes through to the caller.
std::vector<Seg> parse(const std::string& text)
{
    return segments_of(orv::parse_intel_hex(text.data(), text.size()));
}

std::string hex_byte(unsigned value)
{
    const char* digits = "0123456789ABCDEF";
    // Uses the low eight bits only, high digit first: 0x1F gives "1F".
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// A well-formed record; `count` overrides the byte count field, `extra` follows the checksum.
std::string rec(unsigned type, unsigned offset, const Bytes& data, int count = -1, const Bytes& extra = {})
{
    // A negative count means the real data size. A count that differs makes a record whose
    // checksum is right but whose length is not: one data byte with a count of 2 gives the short
    // record of ShortByOneByte. The field is one byte, so data without an override must not exceed
    // 255 bytes.
    Bytes bytes{static_cast<std::uint8_t>(count < 0 ? data.size() : static_cast<unsigned>(count)),
                static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const auto b : bytes)
        sum += b;
    // Extra bytes stand after the checksum but still count in the sum, because the parser adds up
    // the whole line.
    for (const auto b : extra)
        sum += b;
    // Makes all bytes add up to 0 modulo 256. For the end record the sum is 1, so the checksum is
    // 0xFF; for a sum of 0 the cast turns 0x100 into 0x00.
    bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    std::string text = ":";
    for (const auto b : bytes)
        text += hex_byte(b);
    return text;
}

// Counts up from first and wraps after 0xFF, so long runs repeat every 256 bytes.
Bytes ramp(std::size_t n, unsigned first = 0)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Changes the hex letters alone; the colon and the decimal digits stay as they are.
std::string lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const std::string kEof = ":00000001FF";
// These constants are initialised from top to bottom, so the byte ranges must stand above the
// records and segments built from them.
const Bytes kLow = ramp(16, 0x00);
const Bytes kHigh = ramp(16, 0x10);
const std::string kRecA = rec(0x00, 0x0000, kLow);   // 0x0000..0x000F
const std::string kRecB = rec(0x00, 0x0010, kHigh);  // 0x0010..0x001F, continues A
const std::vector<Seg> kJoinedAB{{0x0000, ramp(32)}};
// The same 32 bytes as kJoinedAB, cut where record B starts. Which of the two a case expects tells
// whether something between the records closed the segment.
const std::vector<Seg> kSplitAB{{0x0000, kLow}, {0x0010, kHigh}};

// --- accepted texts ---------------------------------------------------------

struct AcceptCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    std::string name;
    std::string text;
    std::vector<Seg> expected;
};

// Prints the name alone, which keeps long record texts out of the test listing and the failure
// output.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

std::vector<AcceptCase> accept_cases()
{
    // 255 is the largest count the one-byte length field can hold.
    const Bytes max_data = ramp(255, 1);
    // Forty bytes past the checksum, beyond the longest meaningful record.
    Bytes extras;
    // Each pair adds 0x100 to the sum, so the checksum is the same as it would be without the
    // extra bytes.
    for (int i = 0; i < 20; ++i)
        extras.insert(extras.end(), {0x01, 0xFF});
    // A data record joins the open segment only if it starts where that segment ends and no base
    // record came between. A linear base is shifted by 16 bits and a segment base by 4: 0x1234
    // with offset 5 gives 0x12340 + 5 = 0x12345. A record that runs over a 64 KiB edge goes
    // straight on, so 16 bytes from 0x1FFF8 end at 0x20007. One that crosses 4 GiB keeps its start
    // at 0xFFFFFFF8 with all 16 bytes.
    return {
        // Line ends, trimming, digits.
        {"EmptyText", "", {}},
        {"OnlyBlankAndWhitespaceLines", "\n\n \t\r\n\r\n\t\n  ", {}},
        {"LfLineEnds", kRecA + "\n" + kRecB + "\n" + kEof + "\n", kJoinedAB},
        {"CrLfLineEnds", kRecA + "\r\n" + kRecB + "\r\n" + kEof + "\r\n", kJoinedAB},
        {"NoFinalLineFeedNoEof", kRecA + "\r\n" + kRecB, kJoinedAB},
        {"SpacesTabsAndCrAroundRecords", " \t" + kRecA + " \t\r\r\n\r\t" + kRecB + "\t\n", kJoinedAB},
        {"LowerCaseDigits", lower(kRecA) + "\n" + lower(kRecB), kJoinedAB},
        {"ShortestRecordIsEof", kEof, {}},
        // Joining.
        {"GapGivesTwoSegments", kRecA + "\n" + rec(0x00, 0x0020, kHigh), {{0x0000, kLow}, {0x0020, kHigh}}},
        {"SameRecordTwiceGivesTwoSegments", kRecA + "\n" + kRecA, {{0, kLow}, {0, kLow}}},
        {"ExtendedLinearRecordSplitsContiguousData", kRecA + "\n" + rec(0x04, 0, {0x00, 0x00}) + "\n" + kRecB,
         kSplitAB},
        {"ExtendedSegmentRecordSplitsContiguousData",
         kRecA + "\n" + rec(0x02, 0, {0x00, 0x00}) + "\n" + kRecB, kSplitAB},
        {"StartLinearRecordDoesNotSplit",
         kRecA + "\n" + rec(0x05, 0, {0x00, 0x00, 0x01, 0x00}) + "\n" + kRecB, kJoinedAB},
        {"StartLinearRecordOfAnyLengthIsIgnored", kRecA + "\n:00000005FB\n" + kRecB, kJoinedAB},
        {"ClosedSegmentIsNotReopened",
         kRecA + "\n" + rec(0x00, 0x0100, {0xAA}) + "\n" + kRecB,
         {{0x0000, kLow}, {0x0100, {0xAA}}, {0x0010, kHigh}}},
        {"EmptyDataRecordOpensSegment", rec(0x00, 0x0040, {}), {{0x0040, {}}}},
        {"EmptyDataRecordSegmentIsExtended",
         kRecA + "\n" + rec(0x00, 0x0040, {}) + "\n" + rec(0x00, 0x0040, {1, 2}),
         {{0x0000, kLow}, {0x0040, {1, 2}}}},
        {"EmptyDataRecordContinuingSegmentJoins", kRecA + "\n" + rec(0x00, 0x0010, {}) + "\n" + kRecB,
         kJoinedAB},
        // End of file.
        {"LinesAfterEofAreNotExamined",
         kRecA + "\n" + kEof + "\nnot a record\n:zz\n" + rec(0x03, 0, {0, 0, 0, 0}) + "\n" + kRecB,
         {{0x0000, kLow}}},
        {"EofOffsetFieldIsNotRead", kRecA + "\n" + rec(0x01, 0xABCD, {}) + "\n" + kRecB, {{0x0000, kLow}}},
        // Bytes past the checksum.
        {"ExtraByteAfterChecksum", rec(0x00, 0, {0x41}, -1, {0x01}), {{0, {0x41}}}},
        {"ManyExtraBytesAfterLongestRecord", rec(0x00, 0x0100, max_data, -1, extras), {{0x0100, max_data}}},
        // Addresses.
        {"LinearBase", rec(0x04, 0, {0x12, 0x34}) + "\n" + rec(0x00, 0x5678, {1}), {{0x12345678, {1}}}},
        {"SegmentBase", rec(0x02, 0, {0x12, 0x34}) + "\n" + rec(0x00, 0x0005, {1}), {{0x00012345, {1}}}},
        {"LinearRecordOffsetFieldIsNotRead",
         rec(0x04, 0xABCD, {0x00, 0x01}) + "\n" + rec(0x00, 0, {1}),
         {{0x00010000, {1}}}},
        {"SegmentBaseReplacesLinearBase",
         rec(0x04, 0, {0x00, 0x01}) + "\n" + rec(0x02, 0, {0x00, 0x10}) + "\n" + rec(0x00, 0, {1}),
         {{0x00000100, {1}}}},
        {"LinearBaseReplacesSegmentBase",
         rec(0x02, 0, {0x10, 0x00}) + "\n" + rec(0x04, 0, {0x00, 0x02}) + "\n" + rec(0x00, 0, {1}),
         {{0x00020000, {1}}}},
        {"NoWrapAt64KiBAfterLinearBase",
         rec(0x04, 0, {0x00, 0x01}) + "\n" + rec(0x00, 0xFFF8, kLow) + "\n" + rec(0x00, 0x0008, {0xEE}),
         {{0x0001FFF8, kLow}, {0x00010008, {0xEE}}}},
        {"NoWrapAt64KiBAfterSegmentBase",
         rec(0x02, 0, {0x10, 0x00}) + "\n" + rec(0x00, 0xFFF8, kLow) + "\n" + rec(0x00, 0x0008, {0xEE}),
         {{0x0001FFF8, kLow}, {0x00010008, {0xEE}}}},
        {"RecordCrossing4GiBStaysOneSegment",
         rec(0x04, 0, {0xFF, 0xFF}) + "\n" + rec(0x00, 0xFFF8, kLow) + "\n" + rec(0x00, 0x0008, {0xEE}),
         {{0xFFFFFFF8, kLow}, {0xFFFF0008, {0xEE}}}},
    };
}

class ParseAccepts : public testing::TestWithParam<AcceptCase> {};

// Compares the whole list, so an extra, missing or reordered segment fails as surely as a wrong
// byte.
TEST_P(ParseAccepts, YieldsImage) { EXPECT_EQ(parse(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(IntelHex, ParseAccepts, testing::ValuesIn(accept_cases()),
                         [](const auto& info) { return info.param.name; });

// --- rejected texts ---------------------------------------------------------

struct RejectCase {
    std::string name;
    std::string text;
    std::string message;
    HexErrorKind kind;
    // The line as the parser counts it, from 1, with empty pieces between line feeds left out.
    std::int32_t line;
    // Stays 0 in every case but the unsupported record, where the error carries the type it met.
    std::uint8_t record_type = 0;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// The tests compare these messages in full, so a changed wording in the parser must be changed
// here too.
constexpr const char* kPrefix = "bad record prefix or length";
constexpr const char* kOdd = "odd hex digit count";
constexpr const char* kNonHex = "non-hex digit";
constexpr const char* kChecksum = "checksum mismatch";
constexpr const char* kShort = "record shorter than byte count";
constexpr const char* kSegment = "bad segment record";
constexpr const char* kLinear = "bad linear record";
constexpr const char* kUnsupported = "unsupported record type";

std::vector<RejectCase> reject_cases()
{
    constexpr auto Syntax = HexErrorKind::Syntax;
    const std::string bad = ":00000001FE";  // checksum off by one
    std::string longest_with_bad_extra = rec(0x00, 0, ramp(255), -1, Bytes(40, 0x00));
    // The text is a colon and 600 digits, so this is the low digit of the last byte but one.
    // Replacing a digit keeps the count even, and the zero extras leave no other fault for the
    // parser to report.
    longest_with_bad_extra[longest_with_bad_extra.size() - 3] = 'x';  // past every stored byte
    // Many cases break two rules to fix the order of the checks: prefix and length, even digit
    // count, digits, checksum, then byte count. ":1000000000FF" adds up to 0x10F and also lacks
    // most of its 16 data bytes, and the checksum is what gets reported. One trailing vertical tab
    // makes the digit count odd, while two form feeds keep it even and so reach the digit check.
    // The shortest record is 11 characters, a colon and five bytes.
    return {
        // Prefix and length; only space, tab and CR are trimmed.
        {"TenCharacters", ":00000001F", kPrefix, Syntax, 1},
        {"NoColon", "000000001FF", kPrefix, Syntax, 1},
        {"CommentLine", "; comment\n" + kEof, kPrefix, Syntax, 1},
        {"ByteOrderMark", "\xEF\xBB\xBF" + kEof, kPrefix, Syntax, 1},
        {"LeadingVerticalTab", "\v" + kEof, kPrefix, Syntax, 1},
        {"LeadingFormFeed", "\f" + kEof, kPrefix, Syntax, 1},
        {"LeadingNul", "\0"s + kEof, kPrefix, Syntax, 1},
        {"NulLineDoesNotEndText", kRecA + "\n\0\n"s + kEof, kPrefix, Syntax, 2},
        // Digits: the count is checked first, then every digit, then the sum.
        {"TwelveCharacters", kEof + "0", kOdd, Syntax, 1},
        {"TrailingVerticalTab", kEof + "\v", kOdd, Syntax, 1},
        {"OddCountBeforeBadDigit", ":0000000ZFF0", kOdd, Syntax, 1},
        {"TrailingFormFeeds", kEof + "\f\f", kNonHex, Syntax, 1},
        {"TrailingNuls", kEof + "\0\0"s, kNonHex, Syntax, 1},
        {"NulInsteadOfDigit", ":0100000041\0E"s, kNonHex, Syntax, 1},
        {"SpaceBetweenDigits", ":010000004 BE", kNonHex, Syntax, 1},
        {"BadDigitInChecksum", ":00000001FG", kNonHex, Syntax, 1},
        {"BadFirstDigit", ":g0000001FF", kNonHex, Syntax, 1},
        {"BadDigitFarPastChecksum", longest_with_bad_extra, kNonHex, Syntax, 1},
        {"Checksum", bad, kChecksum, HexErrorKind::Checksum, 1},
        {"ChecksumIncludesExtraByte", kRecA + "01", kChecksum, HexErrorKind::Checksum, 1},
        {"ChecksumBeforeShortRecord", ":1000000000FF", kChecksum, HexErrorKind::Checksum, 1},
        // Byte count.
        {"ShortRecord", ":10000000F0", kShort, Syntax, 1},
        {"ShortByOneByte", rec(0x00, 0, {0xAB}, 2), kShort, Syntax, 1},
        {"SegmentRecordCountZero", rec(0x02, 0, {}), kSegment, Syntax, 1},
        {"SegmentRecordCountOne", rec(0x02, 0, {0x10}), kSegment, Syntax, 1},
        {"SegmentRecordCountThree", rec(0x02, 0, {0x10, 0, 0}), kSegment, Syntax, 1},
        {"LinearRecordCountZero", rec(0x04, 0, {}), kLinear, Syntax, 1},
        {"LinearRecordCountOne", rec(0x04, 0, {0x01}), kLinear, Syntax, 1},
        {"LinearRecordCountThree", rec(0x04, 0, {0, 1, 0}), kLinear, Syntax, 1},
        {"StartSegmentRecord", kRecA + "\n" + rec(0x03, 0, {0x00, 0x00, 0x38, 0x00}), kUnsupported,
         HexErrorKind::UnsupportedRecord, 2, 0x03},
        // Line numbers count non-empty pieces between line feeds.
        {"BlankLfLinesAreNotCounted", kRecA + "\n\n\n" + bad, kChecksum, HexErrorKind::Checksum, 2},
        {"BlankCrLfLinesAreCounted", kRecA + "\r\n\r\n\r\n" + bad, kChecksum, HexErrorKind::Checksum, 4},
        {"WhitespaceLinesAreCounted", "\n \n\t\n" + kRecA + "\n" + bad, kChecksum, HexErrorKind::Checksum, 4},
        {"RecordsBeforeFailureAreCounted",
         kRecA + "\n" + rec(0x05, 0, {0, 0, 0, 0}) + "\n" + rec(0x04, 0, {0, 1}) + "\n" + kRecB + "\n" + bad,
         kChecksum, HexErrorKind::Checksum, 5},
    };
}

class ParseRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseRejects, ThrowsError)
{
    const RejectCase& c = GetParam();
    try {
        orv::parse_intel_hex(c.text.data(), c.text.size());
        // Reached only if the parser accepts the text. An exception of another type is not caught
        // here and fails the test as well.
        FAIL() << "no error thrown";
    } catch (const orv::HexParseError& e) {
        EXPECT_STREQ(e.what(), c.message.c_str());
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.record_type, c.record_type);
    }
}

INSTANTIATE_TEST_SUITE_P(IntelHex, ParseRejects, testing::ValuesIn(reject_cases()),
                         [](const auto& info) { return info.param.name; });

// --- record types, segment growth, the error object -----------------------

// Data at 0x0000, then a record of the type under test, then data at 0x0001:
// what happens to the open segment and the base shows each type's action.
TEST(IntelHexRecordTypes, EveryTypeActsAsDefined)
{
    // Goes through every value of the type byte, so a type that starts to be accepted by mistake
    // shows up.
    for (unsigned type = 0; type <= 0xFF; ++type) {
        SCOPED_TRACE(testing::Message() << "record type 0x" << std::hex << type);
        const std::string text = rec(0x00, 0x0000, {0xAA}) + "\n" + rec(type, 0x0001, {0x00, 0x01}) + "\n"
                                 + rec(0x00, 0x0001, {0xBB}) + "\n";
        std::vector<Seg> expected;
        switch (type) {
        // The middle record's two bytes continue the segment to 0x0002. The last record then
        // starts at 0x0001, inside it and not at its end, and so opens a segment of its own.
        case 0x00: expected = {{0x0000, {0xAA, 0x00, 0x01}}, {0x0001, {0xBB}}}; break;
        case 0x01: expected = {{0x0000, {0xAA}}}; break;
        // The data 00 01 is a segment base of 1, so the last byte lands at 1 * 16 + 1 = 0x11.
        case 0x02: expected = {{0x0000, {0xAA}}, {0x00000011, {0xBB}}}; break;
        // The same data as a linear base gives 0x10000, and with offset 1 the address 0x10001.
        case 0x04: expected = {{0x0000, {0xAA}}, {0x00010001, {0xBB}}}; break;
        // The start record changes neither base nor segment, so 0xBB at 0x0001 follows directly on
        // 0xAA.
        case 0x05: expected = {{0x0000, {0xAA, 0xBB}}}; break;
        default:
            try {
                parse(text);
                ADD_FAILURE() << "no error thrown";
            } catch (const orv::HexParseError& e) {
                EXPECT_STREQ(e.what(), kUnsupported);
                EXPECT_EQ(e.kind, HexErrorKind::UnsupportedRecord);
                EXPECT_EQ(e.line, 2);
                EXPECT_EQ(e.record_type, type);
            }
            // Goes on to the next type, past the comparison below: parse would throw there,
            // outside the try.
            continue;
        }
        EXPECT_EQ(parse(text), expected);
    }
}

// Three full 64 KiB pages, each opened by a linear address record: every page
// must come out whole, in text order, with nothing carried over from the last.
TEST(IntelHexSegments, LargePagesGrowAndCloseCleanly)
{
    std::string text;
    std::vector<Seg> expected;
    // Out of order on purpose, to show that segments are not sorted. Pages 1 and 2 also touch at
    // 0x20000, and the linear record between them must still keep them apart.
    const unsigned pages[] = {0x0003, 0x0001, 0x0002};
    for (const unsigned page : pages) {
        text +=
            rec(0x04, 0, {static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)}) + "\r\n";
        Seg seg{page << 16, {}};
        for (unsigned offset = 0; offset < 0x10000; offset += 32) {
            // The start value moves by one with each record and by seven with each page, so a
            // record that is lost, repeated or put in the wrong page changes the bytes. A page
            // takes 0x10000 / 32 = 2048 records.
            const Bytes data = ramp(32, page * 7 + offset / 32);
            text += rec(0x00, offset, data) + "\r\n";
            seg.data.insert(seg.data.end(), data.begin(), data.end());
        }
        expected.push_back(std::move(seg));
    }
    text += kEof + "\r\n";
    EXPECT_EQ(parse(text), expected);
}

TEST(IntelHexError, CopyKeepsFields)
{
    const std::string text = kRecA + "\n\n" + rec(0x07, 0, {});
    try {
        parse(text);
        FAIL() << "no error thrown";
    } catch (const orv::HexParseError& thrown) {
        const orv::HexParseError copy = thrown;
        // Starts with another kind, line and message, so the checks below pass only if the
        // assignment replaces them.
        orv::HexParseError assigned(HexErrorKind::Syntax, 99, "other");
        assigned = copy;
        // The cast gives both pointers one type, which the braced list needs to be deduced.
        for (const orv::HexParseError* e : {&copy, static_cast<const orv::HexParseError*>(&assigned)}) {
            EXPECT_STREQ(e->what(), kUnsupported);
            EXPECT_EQ(e->kind, HexErrorKind::UnsupportedRecord);
            EXPECT_EQ(e->line, 2);
            EXPECT_EQ(e->record_type, 0x07);
        }
        // The message must also survive for a caller who catches the error as a plain
        // std::runtime_error.
        const std::runtime_error& base = copy;
        EXPECT_STREQ(base.what(), kUnsupported);
    }
}

// What an editor calls the parser's line: every line feed counts, empty
// pieces between them too.
TEST(IntelHexLines, PhysicalLineOfTheParsersLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::int32_t line;
        std::uint64_t physical;
    };
    const std::vector<Case> cases = {
        {"no blank lines", "a\nb\nc\n", 3, 3},
        {"empty lines of an LF file", "a\n\n\nb\n", 2, 4},
        {"blank CR LF lines are counted by both", "a\r\n\r\n\r\nb\r\n", 4, 4},
        {"empty lines at the start", "\n\na\n", 1, 3},
        {"last line without a line feed", "a\n\nb", 2, 3},
        {"past the end", "a\n", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orv::physical_line(c.text.data(), c.text.size(), c.line), c.physical);
    }
}

TEST(IntelHexLines, TellsCarriageReturnsAloneAsLineEnds)
{
    // The hint is meant for a text that was refused because its lines run together. In the true
    // cases more than blanks follows a carriage return and no line feed comes at all.
    const std::vector<std::pair<std::string, bool>> cases = {
        {":00000001FF\r:00000001FF\r", true},
        {":00000001FF\r:00000001FF", true},
        {":00000001FF\r\n:00000001FF\r\n", false},
        {":00000001FF\n", false},
        {":00000001FF\r", false},     // one line: its end is no problem
        {":00000001FF\r\r ", false},  // trailing blanks only
        {"x\r:00000001FF\r", false},  // its first byte is what is wrong
        {"", false},
    };
    for (const auto& [text, cr_only] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(orv::has_cr_only_line_ends(text.data(), text.size()), cr_only);
    }
}

// A text that ends where a page no one may read begins: reading past its
// start would crash the test, as reading on into a large file would cost.
class GuardedText {
public:
    // The head must fit into one page, since only the first of the two pages can be written.
    explicit GuardedText(const std::string& head)
    {
#ifdef _WIN32
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        page_ = system.dwPageSize;
        base_ =
            static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        // VirtualProtect fails without a place to store the old protection, though the value is
        // not used.
        DWORD old = 0;
        if (base_ != nullptr) VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
#else
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* mapped = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null; the change gives both platforms
        // the same value for it.
        base_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
        if (base_ != nullptr) ::mprotect(base_ + page_, page_, PROT_NONE);
#endif
        // Puts the head's last byte right before the guarded page. With pages of 4096 bytes and a
        // head of 4, the text starts at offset 4092 and claims a length of 4100.
        text_ = base_ + page_ - head.size();
        std::memcpy(text_, head.data(), head.size());
        // As though the text went on through the guarded page.
        length_ = head.size() + page_;
    }
    ~GuardedText()
    {
#ifdef _WIN32
        // MEM_RELEASE takes the address that VirtualAlloc returned and a size of 0, and frees both
        // pages at once.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        ::munmap(base_, 2 * page_);
#endif
    }
    // The object owns its pages, so a copy would release them a second time.
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    bool ready() const { return base_ != nullptr; }
    const char* data() const { return text_; }
    // Counts the guarded page too, so code that runs to the end of the text, or searches it for a
    // line feed that is not in the head, faults.
    std::size_t size() const { return length_; }

private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
    std::size_t length_ = 0;
};

// The first bad line ends the reading, as does the first byte of a line that
// cannot be a record; and the line's number and the line-end hint read no
// further than the line's start.
TEST(IntelHexLines, NothingIsReadPastTheFirstError)
{
    struct Case {
        const char* name;
        std::string head;
        std::int32_t line;
        HexErrorKind kind;
        std::uint64_t physical;
    };
    const std::vector<Case> cases = {
        {"a first byte that is no colon", "\0\0\0\0"s, 1, HexErrorKind::Syntax, 1},
        {"after blanks and empty lines", "\n\n \t\r\n  \tx", 2, HexErrorKind::Syntax, 4},
        {"after a good record", ":0100000000FF\r\n0A", 2, HexErrorKind::Syntax, 2},
        {"a bad checksum ends it before the next line", ":0100000000FE\r\n:", 1, HexErrorKind::Checksum, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuardedText text(c.head);
        ASSERT_TRUE(text.ready());
        // Keeps the error past the catch block, so the helpers below can be called with its line.
        std::optional<orv::HexParseError> error;
        try {
            orv::parse_intel_hex(text.data(), text.size());
        } catch (const orv::HexParseError& thrown) {
            error = thrown;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->line, c.line);
        EXPECT_EQ(error->kind, c.kind);
        // Gets the full claimed length and must stop at the start of the line; a count of all line
        // feeds would run into the guarded page.
        EXPECT_EQ(orv::physical_line(text.data(), text.size(), error->line), c.physical);
        EXPECT_FALSE(orv::has_cr_only_line_ends(text.data(), text.size()));
    }
}

// The parse tells how far it has read, in order and within the text, so the
// bytes behind it can go.
TEST(IntelHexLines, TellsHowFarItHasRead)
{
    std::string text;
    const std::string record = ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
    // A record with its CR LF is 45 characters, so this ends after 69906 records, a little above 3
    // MiB. That is long enough for at least two reports.
    while (text.size() < (std::size_t{3} << 20))
        text += record;
    text += ":00000001FF\r\n";
    std::vector<std::size_t> told;
    orv::parse_intel_hex(
        text.data(), text.size(), [](std::int32_t, std::uint32_t, std::span<const std::uint8_t>) {},
        [&](std::size_t offset) { told.push_back(offset); });
    ASSERT_GE(told.size(), 2u);
    for (std::size_t i = 0; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(told[i], text.size());
        // The records all have the same length, so a multiple of it is the start of a line.
        EXPECT_EQ(told[i] % record.size(), 0u);  // only ever at a line's end
        // Reports come at least 1 MiB apart, so the callback is not run for every line.
        if (i > 0) EXPECT_GE(told[i] - told[i - 1], std::size_t{1} << 20);
    }
    // The last report may lag behind the end by no more than one step and one record, or too much
    // of the text would have to be kept.
    EXPECT_GE(told.back(), text.size() - (std::size_t{1} << 20) - record.size());
}

}  // namespace
