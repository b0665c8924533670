/*
 * Checks both directions of the bootloader's 64-byte report format in memory, with no device
 * involved. For outgoing packets, whole reports from the builder functions are compared with
 * reports assembled byte by byte, so a stray byte in an unused position fails as well. For
 * incoming data, memory-map responses are written record by record into a report, parsed, and
 * reduced to plain comparable values. Both halves run from tables whose rows carry a name that is
 * printed on failure.
 */
#include "bootloader/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

// A packet that is zero except for the listed runs of bytes.
HidReport packet_with(std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> runs)
{
    // Zeroing first makes the comparison cover the gaps between runs too. The checked at() throws
    // if a run would pass the end of the report, and where runs overlap the later one wins.
    HidReport packet{};
    for (const auto& [offset, bytes] : runs) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            packet.at(offset + i) = bytes[i];
        }
    }
    return packet;
}

// 1, 2, 3, ...: every byte distinct, so a shifted copy shows.
std::vector<std::uint8_t> counting(std::size_t n)
{
    // Values stay distinct only up to 255 bytes, since the 256th wraps to 0. The longest run used
    // here is 57.
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    return bytes;
}

struct PacketCase {
    std::string name;
    HidReport actual;
    HidReport expected;
};

TEST(BootloaderPackets, LayoutsMatchTheWireFormat)
{
    // Byte 0 is the command, bytes 1 to 4 the address with its low byte first, and byte 5 the data
    // count. Program data is aligned to the end of the report, so its start depends on the count:
    // 6 bytes begin at 64 - 6 = 58, and a single byte sits at 63. For 0x12345678 the address bytes
    // are 78 56 34 12.
    const std::vector<PacketCase> cases = {
        {"query", make_command_packet(BootloaderCommand::Query), packet_with({{0, {0x02}}})},
        {"erase", make_command_packet(BootloaderCommand::Erase), packet_with({{0, {0x04}}})},
        {"program complete", make_command_packet(BootloaderCommand::ProgramComplete),
         packet_with({{0, {0x06}}})},
        {"reset", make_command_packet(BootloaderCommand::Reset), packet_with({{0, {0x08}}})},
        {"program 6 bytes at 0x1000", make_program_packet(0x1000, counting(6)),
         packet_with({{0, {0x05, 0x00, 0x10, 0x00, 0x00, 6}}, {58, counting(6)}})},
        {"program 56 bytes fills offsets 8 to 63", make_program_packet(0x12345678, counting(56)),
         packet_with({{0, {0x05, 0x78, 0x56, 0x34, 0x12, 56}}, {8, counting(56)}})},
        {"program 1 byte at the top address", make_program_packet(0xFFFFFFFF, counting(1)),
         packet_with({{0, {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 1}}, {63, {1}}})},
        {"get data carries no data", make_get_data_packet(0x00ABCDEF, 10),
         packet_with({{0, {0x07, 0xEF, 0xCD, 0xAB, 0x00, 10}}})},
        {"get data of 56 bytes", make_get_data_packet(0, 56), packet_with({{0, {0x07, 0, 0, 0, 0, 56}}})},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// 56 bytes already occupy offsets 8 to 63, so a 57th would push the start down to 7. Zero is
// refused as well, for both the program and the get-data builder.
TEST(BootloaderPackets, SizesOutsideOneTo56AreRejected)
{
    EXPECT_THROW(make_program_packet(0, {}), std::invalid_argument);
    EXPECT_THROW(make_program_packet(0, counting(57)), std::invalid_argument);
    EXPECT_THROW(make_get_data_packet(0, 0), std::invalid_argument);
    EXPECT_THROW(make_get_data_packet(0, 57), std::invalid_argument);
}

// Writes one 9-byte record: the type, then address and length as four bytes each, low byte first.
// A length of 0x7000 is stored as 00 70 00 00. Indexing is unchecked, so offset + 8 must still lie
// inside the report.
void put_record(HidReport& response, std::size_t offset, std::uint8_t type, std::uint32_t address,
                std::uint32_t length)
{
    response[offset] = type;
    for (std::size_t i = 0; i < 4; ++i) {
        response[offset + 1 + i] = static_cast<std::uint8_t>(address >> (8 * i));
        response[offset + 5 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
}

// Holds the three decoded fields with memberwise equality, which lets EXPECT_EQ compare whole
// vectors of them.
struct Region {
    int type;
    std::uint32_t address;
    std::uint32_t length;
    bool operator==(const Region&) const = default;
};

std::vector<Region> decoded(const HidReport& response)
{
    std::vector<Region> regions;
    for (const MemoryRegion& r : parse_query_response(response)) {
        regions.push_back({r.type, r.address, r.length});
    }
    return regions;
}

struct QueryCase {
    std::string name;
    HidReport response;
    std::vector<Region> expected;
};

// A response whose unread header bytes and tail are noise.
HidReport noisy_response()
{
    // Records start at offset 3, so the nonzero bytes before it would show up as a wrong type or
    // address if parsing began too early. The 0x01 at offset 2 is itself a valid region type. From
    // offset 3 on the report stays zero until a case puts records there.
    HidReport response{};
    response[0] = 0xEE;
    response[1] = 0xDD;
    response[2] = 0x01;
    return response;
}

std::vector<QueryCase> query_cases()
{
    std::vector<QueryCase> cases;

    // The first record's type is 0, which ends the list at once and gives an empty result instead
    // of an error.
    HidReport empty = noisy_response();
    cases.push_back({"all zero records", empty, {}});

    HidReport type_ff = noisy_response();
    put_record(type_ff, 3, 0xFF, 0x1000, 0x100);
    cases.push_back({"type 0xFF first", type_ff, {}});

    // Records follow each other every 9 bytes, at 3, 12, 21 and 30. The one at 30 has a valid
    // type, so it would appear in the result if the parser skipped the unknown type 4 instead of
    // stopping there.
    HidReport two = noisy_response();
    put_record(two, 3, 1, 0x00001000, 0x00007000);
    put_record(two, 12, 3, 0xF0000000, 0x00000100);
    put_record(two, 21, 4, 0x1, 0x1);
    put_record(two, 30, 1, 0x2, 0x2);  // behind the end marker
    cases.push_back({"type 4 ends the list", two, {{1, 0x1000, 0x7000}, {3, 0xF0000000, 0x100}}});

    // The sixth record starts at 3 + 9 * 5 = 48 and ends at 56, so a full list has no end marker
    // and the parser must stop by count. Types run 1, 2, 3, 1, 2, 3, and the four bytes of each
    // address differ, so a swapped byte order shows.
    HidReport six = noisy_response();
    std::vector<Region> six_regions;
    for (std::uint32_t k = 0; k < 6; ++k) {
        const auto type = static_cast<std::uint8_t>(k % 3 + 1);
        put_record(six, 3 + 9 * k, type, 0x01020304U * (k + 1), 0xA0B0C0D0U + k);
        six_regions.push_back({type, 0x01020304U * (k + 1), 0xA0B0C0D0U + k});
    }
    // Only 7 bytes remain here, too few for a 9-byte record, so reading on would also run past the
    // report.
    for (std::size_t i = 57; i < 64; ++i) {
        six[i] = 0x01;  // would read as a seventh program-memory record
    }
    cases.push_back({"six records, tail ignored", six, six_regions});
    return cases;
}

TEST(BootloaderQueryResponse, DecodesRecordsUpToTheFirstUnknownType)
{
    for (const QueryCase& c : query_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.response), c.expected);
    }
}

}  // namespace
}  // namespace orv
