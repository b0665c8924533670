// Packets of the HID bootloader: command builders and the query-response decoder.
#pragma once

#include "device/hid_transport.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orv {

enum class BootloaderCommand : std::uint8_t {
    Query = 0x02,
    Erase = 0x04,
    Program = 0x05,
    ProgramComplete = 0x06,
    GetData = 0x07,
    Reset = 0x08,
};

struct MemoryRegion {
    std::uint8_t type = 0;  // 1 program memory; 2 and 3 other kinds
    std::uint32_t address = 0;
    std::uint32_t length = 0;
};

// Packet field offsets and limits.
inline constexpr std::size_t kPacketAddressOffset = 1;
inline constexpr std::size_t kPacketSizeOffset = 5;
inline constexpr std::size_t kPacketDataOffset = 6;
inline constexpr std::size_t kMaxPacketData = 56;
inline constexpr std::size_t kQueryRegionOffset = 3;
inline constexpr std::size_t kRegionRecordSize = 9;
inline constexpr std::size_t kMaxRegions = 6;

// "Query", "Erase", ...; null for a byte that is no command.
const char* command_name(std::uint8_t code);

// Query, Erase, ProgramComplete or Reset: the code in byte 0, every other byte 0.
HidReport make_command_packet(BootloaderCommand command);

// Program packet: the 1 to 56 data bytes right-aligned at offsets 64 - size .. 63.
// Throws std::invalid_argument for an empty or longer span.
HidReport make_program_packet(std::uint32_t address, std::span<const std::uint8_t> data);

// GetData request for `size` (1 to 56) bytes from `address`.
// Throws std::invalid_argument for a size outside 1 to 56.
HidReport make_get_data_packet(std::uint32_t address, std::uint8_t size);

// Region records in order, stopping at the first type that is not 1, 2 or 3.
std::vector<MemoryRegion> parse_query_response(const HidReport& response);

}  // namespace orv
