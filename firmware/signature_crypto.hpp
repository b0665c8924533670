// What minisign signatures need of a crypto library: libsodium's natively,
// libgcrypt's where Debian builds no libsodium (its mingw build). Inside
// orv_firmware_signature only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orv::signature_crypto {

// Whether `signature` is the Ed25519 signature of the message by `key`.
bool ed25519_verifies(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message,
                      std::size_t size, const std::array<std::uint8_t, 32>& key);

// The unkeyed BLAKE2b of 64 bytes that "ED" signatures sign.
std::array<std::uint8_t, 64> blake2b_512(std::string_view text);

}  // namespace orv::signature_crypto
