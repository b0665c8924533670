// The firmware built into the programs: version 3.1.7 as Intel HEX text.
#pragma once

#include <string_view>

namespace orv {

// The whole text, CR LF lines, no terminating NUL; lives for the whole process.
std::string_view bundled_firmware();

}  // namespace orv
