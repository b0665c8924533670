/*
 * Converts SHA-256 values to hex text and back, and words the refusal of a malformed or a
 * differing hash. parse_sha256 gives its reason as a phrase with no subject, such as "is empty",
 * while sha256_mismatch puts the given name in front itself.
 */
#include "firmware/digest.hpp"

namespace orv {

std::string to_hex(const Sha256& hash)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (const std::uint8_t byte : hash) {
        // The high half goes first, so 0xA5 becomes "a5".
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string shown(char c)
{
    // Without the cast a negative char would pass as a control byte and index digits out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
        static constexpr char digits[] = "0123456789abcdef";
        return std::string("the byte 0x") + digits[byte >> 4] + digits[byte & 0xF];
    }
    return std::string("'") + c + "'";
}

}  // namespace

std::variant<Sha256, std::string> parse_sha256(std::string_view text)
{
    if (text.empty()) return std::string("is empty (a SHA-256 is 64 hex digits)");
    // The first wrong character says more than the length: a pasted "sha256:" or a space.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0)
            return shown(text[i]) + " at position " + std::to_string(i + 1)
                   + " is not a hex digit (a SHA-256 is 64 hex digits)";
    }
    // Every character is a hex digit by now, so the size is a digit count.
    if (text.size() != 64) return "has " + std::to_string(text.size()) + " hex digits, not 64";
    Sha256 hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        // No -1 can reach the shift, as the loop above has returned on it; "a5" gives 10 << 4 | 5
        // = 165.
        hash[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    }
    return hash;
}

std::string sha256_mismatch(std::string_view name, const Sha256& actual, const Sha256& expected)
{
    return std::string(name) + ": its SHA-256 is " + to_hex(actual) + ", not the expected "
           + to_hex(expected);
}

}  // namespace orv
