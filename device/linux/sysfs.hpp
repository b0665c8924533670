// Reading the kernel's device tree under /sys (or a stand-in root in tests).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Orders names by the text before their trailing digits, then by the number
// those digits make: "ttyACM2" < "ttyACM10" < "ttyS0".
bool natural_less(std::string_view a, std::string_view b) noexcept;

// The names in `dir`, in natural order; empty when it cannot be listed.
std::vector<std::string> list_entries(const std::filesystem::path& dir);

// One attribute file's text without the trailing newline and blanks; nothing
// when it cannot be opened or read (missing, a directory, permission).
std::optional<std::string> read_attribute(const std::filesystem::path& file);

}  // namespace orv
