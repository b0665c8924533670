// Ed25519 and BLAKE2b through libsodium.
#include "firmware/signature_crypto.hpp"

#include <sodium.h>

#include <stdexcept>

namespace orv::signature_crypto {
namespace {

// sodium_init returns 1 when the library is already set up, so only a negative result is a failure
// and each function below can call this first.
void init()
{
    // Thread-safe and done once: it picks the implementations for this CPU.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

bool ed25519_verifies(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message,
                      std::size_t size, const std::array<std::uint8_t, 32>& key)
{
    static_assert(crypto_sign_BYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);
    init();
    return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

std::array<std::uint8_t, 64> blake2b_512(std::string_view text)
{
    static_assert(crypto_generichash_BYTES_MAX == 64);
    init();
    std::array<std::uint8_t, 64> digest{};
    // The null key of length 0 selects plain, unkeyed hashing. The output length is itself a
    // BLAKE2b parameter, so asking for 64 bytes gives BLAKE2b-512.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return digest;
}

}  // namespace orv::signature_crypto
