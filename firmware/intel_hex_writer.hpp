// Firmware image to Intel HEX text: what `orv-update --read` writes.
#pragma once

#include "firmware/intel_hex.hpp"

#include <string>

namespace orv {

// Data records of up to 32 bytes, CR LF line ends, an extended linear address
// record (04) before the first record and wherever the upper 16 address bits
// change, records split where they would cross a 64 KiB boundary, and the
// end-of-file record. Segments are written in image order; bytes past
// 0xFFFFFFFF cannot be addressed and are left out.
std::string to_intel_hex(const FirmwareImage& image);

}  // namespace orv
