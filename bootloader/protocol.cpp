/*
 * Builds the reports sent to the bootloader and decodes its answer to a Query, without doing any
 * transfer itself. Every packet starts zeroed with the command code in byte 0; Program and GetData
 * add a little-endian address and a size, and Program also its data. Sizes are checked before a
 * packet is built, and a bad one throws, whereas an odd Query answer just yields fewer regions.
 */
#include "bootloader/protocol.hpp"

#include <algorithm>
#include <stdexcept>

namespace orv {

const char* command_name(std::uint8_t code)
{
    switch (static_cast<BootloaderCommand>(code)) {
    case BootloaderCommand::Query: return "Query";
    case BootloaderCommand::Erase: return "Erase";
    case BootloaderCommand::Program: return "Program";
    case BootloaderCommand::ProgramComplete: return "ProgramComplete";
    case BootloaderCommand::GetData: return "GetData";
    case BootloaderCommand::Reset: return "Reset";
    }
    // A code that matches no command ends up here, so callers must handle a null name.
    return nullptr;
}

namespace {

void put_le32(HidReport& packet, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        // The low byte goes first: 0x08001234 is stored as 34 12 00 08.
        packet[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get_le32(const HidReport& packet, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Without the cast the byte would be promoted to a signed int, and a top byte of 0x80 or
        // more would be shifted into the sign bit.
        value |= static_cast<std::uint32_t>(packet[offset + i]) << (8 * i);
    }
    return value;
}

HidReport make_addressed_packet(BootloaderCommand command, std::uint32_t address, std::uint8_t size)
{
    HidReport packet{};
    packet[0] = static_cast<std::uint8_t>(command);
    put_le32(packet, kPacketAddressOffset, address);
    packet[kPacketSizeOffset] = size;
    return packet;
}

}  // namespace

HidReport make_command_packet(BootloaderCommand command)
{
    HidReport packet{};
    packet[0] = static_cast<std::uint8_t>(command);
    return packet;
}

HidReport make_program_packet(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // This has to come before the size is narrowed to one byte, where 256 would turn into 0.
    if (data.empty() || data.size() > kMaxPacketData) {
        throw std::invalid_argument("program packet needs 1 to 56 data bytes");
    }
    HidReport packet =
        make_addressed_packet(BootloaderCommand::Program, address, static_cast<std::uint8_t>(data.size()));
    // The bootloader takes the data right-aligned against the end of the packet.
    std::copy(data.begin(), data.end(), packet.end() - static_cast<std::ptrdiff_t>(data.size()));
    return packet;
}

HidReport make_get_data_packet(std::uint32_t address, std::uint8_t size)
{
    if (size == 0 || size > kMaxPacketData) {
        throw std::invalid_argument("get-data request needs a size of 1 to 56");
    }
    return make_addressed_packet(BootloaderCommand::GetData, address, size);
}

std::vector<MemoryRegion> parse_query_response(const HidReport& response)
{
    std::vector<MemoryRegion> regions;
    regions.reserve(kMaxRegions);
    // A record must fit whole in the packet, which leaves room for six; the
    // bytes after the sixth are never looked at.
    for (std::size_t offset = kQueryRegionOffset; offset + kRegionRecordSize <= response.size();
         offset += kRegionRecordSize) {
        const std::uint8_t type = response[offset];
        // The first type outside 1 to 3 ends the list, even if valid records follow: types 1, 2,
        // 0, 1 give two regions, and a leading 0 gives an empty list.
        if (type < 1 || type > 3) {
            break;
        }
        // Within a record the type is byte 0, the address bytes 1 to 4 and the length bytes 5 to
        // 8.
        regions.push_back(MemoryRegion{type, get_le32(response, offset + 1), get_le32(response, offset + 5)});
    }
    return regions;
}

}  // namespace orv
