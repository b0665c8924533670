// The line that closes every front end's report of an update.
#pragma once

#include <cstdint>
#include <string>

namespace orv {

// Success, or "Failed: " and the result's text.
std::string update_result_line(std::int32_t result);

}  // namespace orv
