/*
 * Turns an image's segments into Intel HEX text in one pass. to_intel_hex cuts each segment into
 * data records and decides when a new upper address half has to be announced, while RecordWriter
 * formats one record at a time and appends it to the string they share. The writer holds a
 * reference, so that string has to outlive it.
 */
#include "firmware/intel_hex_writer.hpp"

#include <algorithm>
#include <cstdint>

namespace orv {
namespace {

constexpr std::size_t kRecordBytes = 32;
constexpr char kDigits[] = "0123456789ABCDEF";

class RecordWriter {
public:
    explicit RecordWriter(std::string& out) : out_(out) {}

    void record(std::uint8_t type, std::uint16_t address, const std::uint8_t* data, std::size_t size)
    {
        out_ += ':';
        unsigned sum = 0;
        const auto byte = [&](unsigned value) {
            out_ += kDigits[(value >> 4) & 0xF];
            out_ += kDigits[value & 0xF];
            sum += value;
        };
        byte(static_cast<unsigned>(size));
        byte(address >> 8);
        byte(address & 0xFF);
        byte(type);
        for (std::size_t i = 0; i < size; ++i)
            byte(data[i]);
        // The two's complement makes a record's bytes add up to 0 modulo 256: the end record's 00
        // 00 00 01 gives FF. The outer mask turns 0x100 into 00 when the sum's low byte is 0.
        byte((0x100 - (sum & 0xFF)) & 0xFF);
        out_ += "\r\n";
    }

private:
    std::string& out_;
};

}  // namespace

std::string to_intel_hex(const FirmwareImage& image)
{
    std::string text;
    RecordWriter writer(text);
    // Equal to no upper half, so the first data record is preceded by an 04 record even below
    // 0x10000.
    long upper = -1;
    for (const FirmwareSegment& segment : image.segments) {
        const std::uint64_t end = std::min<std::uint64_t>(
            std::uint64_t{segment.address} + segment.data.size(), std::uint64_t{1} << 32);
        for (std::uint64_t address = segment.address; address < end;) {
            const auto high = static_cast<long>(address >> 16);
            if (high != upper) {
                upper = high;
                const std::uint8_t value[2] = {static_cast<std::uint8_t>(high >> 8),
                                               static_cast<std::uint8_t>(high)};
                writer.record(0x04, 0, value, 2);
            }
            // From address 0x1FFF0 the boundary is 0x20000, so 16 bytes go out before the next 04
            // record.
            const std::uint64_t boundary = (address | 0xFFFF) + 1;
            const auto size = static_cast<std::size_t>(
                std::min({end - address, boundary - address, std::uint64_t{kRecordBytes}}));
            writer.record(0x00, static_cast<std::uint16_t>(address & 0xFFFF),
                          segment.data.data() + (address - segment.address), size);
            address += size;
        }
    }
    writer.record(0x01, 0, nullptr, 0);
    return text;
}

}  // namespace orv
