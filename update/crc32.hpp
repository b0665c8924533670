// The CRC-32 of bytes read back from a board: the common one of zip, PNG and
// Ethernet (reflected polynomial 0xEDB88320), so that any tool can check it.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv {

// `crc` is the value so far, for bytes given in pieces: crc32(b, crc32(a)) is
// the CRC-32 of a followed by b.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace orv
