// The firmware built into the programs, as Intel HEX text; its version is
// kBundledFirmwareVersion.
#pragma once

#include "firmware/bundled/bundled_firmware_version.hpp"

#include <string_view>

namespace orv {

// The whole text, CR LF lines, no terminating NUL; lives for the whole process.
std::string_view bundled_firmware();

}  // namespace orv
