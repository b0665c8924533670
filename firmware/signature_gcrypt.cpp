// Ed25519 and BLAKE2b through libgcrypt (Debian builds it for mingw too).
#include "firmware/signature_crypto.hpp"

#include <gcrypt.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace orv::signature_crypto {
namespace {

void init()
{
    static std::once_flag done;
    std::call_once(done, [] {
        // The library's own check of the version it was built against.
        if (gcry_check_version(GCRYPT_VERSION) == nullptr)
            throw std::runtime_error("libgcrypt is older than the one built against");
        // Only public keys are handled: no secure memory is needed.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

struct SexpRelease {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpRelease>;

// Every argument of %b is an int length and a pointer.
template <typename... Arguments>
Sexp build(const char* format, Arguments... arguments)
{
    gcry_sexp_t sexp = nullptr;
    if (gcry_sexp_build(&sexp, nullptr, format, arguments...) != 0) return nullptr;
    return Sexp(sexp);
}

}  // namespace

bool ed25519_verifies(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message,
                      std::size_t size, const std::array<std::uint8_t, 32>& key)
{
    init();
    // %b counts in int: a larger message is never a firmware file's.
    if (size > 0x7FFFFFFF) return false;
    const Sexp public_key = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                  static_cast<int>(key.size()), key.data());
    const Sexp value =
        build("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32, signature.data() + 32);
    const Sexp data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(size),
                            size == 0 ? reinterpret_cast<const std::uint8_t*>("") : message);
    if (!public_key || !value || !data) return false;
    return gcry_pk_verify(value.get(), data.get(), public_key.get()) == 0;
}

std::array<std::uint8_t, 64> blake2b_512(std::string_view text)
{
    init();
    std::array<std::uint8_t, 64> digest{};
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), text.data(), text.size());
    return digest;
}

}  // namespace orv::signature_crypto
