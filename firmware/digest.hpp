// The SHA-256 of a firmware text, and the expected hash a user gives for it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orv {

using Sha256 = std::array<std::uint8_t, 32>;

// libsodium natively, the system's CNG on Windows.
Sha256 sha256(std::string_view text);

// 64 lower-case hex digits.
std::string to_hex(const Sha256& hash);
inline std::string sha256_hex(std::string_view text) { return to_hex(sha256(text)); }

// 64 hex digits of either case, nothing around them; else the reason, e.g.
// "has 63 hex digits, not 64" or "'g' at position 5 is not a hex digit".
std::variant<Sha256, std::string> parse_sha256(std::string_view text);

// The refusal of a firmware text whose hash is not the expected one:
// "NAME: its SHA-256 is <actual>, not the expected <expected>".
std::string sha256_mismatch(std::string_view name, const Sha256& actual, const Sha256& expected);

}  // namespace orv
