// SHA-256 through libsodium.
#include "firmware/digest.hpp"

#include <sodium.h>

#include <stdexcept>

namespace orv {

Sha256 sha256(std::string_view text)
{
    static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Sha256>);
    Sha256 hash{};
    // Thread-safe and done once: it picks the implementations for this CPU.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return hash;
}

}  // namespace orv
