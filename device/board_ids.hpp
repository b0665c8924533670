// The board's USB ids: its application's serial port and its HID bootloader.
#pragma once

#include <cstdint>

namespace orv {

inline constexpr std::uint16_t kBoardVendorId = 0x04D8;
inline constexpr std::uint16_t kBoardSerialProductId = 0xFD92;
inline constexpr std::uint16_t kBootloaderVendorId = kBoardVendorId;
inline constexpr std::uint16_t kBootloaderProductId = 0x003C;

}  // namespace orv
