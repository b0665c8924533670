// SHA-256 through Windows' own CNG (bcrypt.dll).
#include "firmware/digest.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orv {
namespace {

// Owns the provider handle. Copying is deleted because two owners would close it twice; when the
// constructor throws, the destructor does not run.
class Algorithm {
public:
    Algorithm()
    {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("Windows offers no SHA-256 (BCryptOpenAlgorithmProvider failed)");
    }
    ~Algorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
public:
    explicit Hash(const Algorithm& algorithm)
    {
        // The null buffer of size 0 leaves CNG to allocate the hash object, and the null secret
        // asks for a plain hash, not an HMAC.
        if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), &handle_, nullptr, 0, nullptr, 0, 0)))
            throw std::runtime_error("a SHA-256 cannot be started (BCryptCreateHash failed)");
    }
    ~Hash() { BCryptDestroyHash(handle_); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

Sha256 sha256(std::string_view text)
{
    // Declared before the hash, so the provider is closed only after the hash is destroyed.
    const Algorithm algorithm;
    Hash hash(algorithm);
    // BCryptHashData counts in 32 bits.
    while (!text.empty()) {
        // A text of 5 GiB goes in as 4294967295 bytes and then 1073741825. An empty text skips the
        // loop and still gets its proper hash.
        const std::size_t piece = std::min<std::size_t>(text.size(), std::numeric_limits<ULONG>::max());
        // The API takes a non-const pointer but only reads the input.
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
        if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), bytes, static_cast<ULONG>(piece), 0)))
            throw std::runtime_error("SHA-256 failed (BCryptHashData)");
        text.remove_prefix(piece);
    }
    Sha256 result{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), result.data(), static_cast<ULONG>(result.size()), 0)))
        throw std::runtime_error("SHA-256 failed (BCryptFinishHash)");
    return result;
}

}  // namespace orv
