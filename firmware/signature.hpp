// Detached minisign signatures of firmware files: trusted public keys, the
// FILE.minisig beside a firmware file, and the verdict on the two together.
//
// A public key file is an untrusted comment line and the base64 of "Ed", an
// 8-byte key id and the 32-byte Ed25519 key. A signature file is an untrusted
// comment line; the base64 of "Ed" (the file signed as it is) or "ED" (its
// BLAKE2b-512 signed), the key id and the 64-byte signature; a
// "trusted comment: " line; and the base64 of the signature over the first
// signature followed by the trusted comment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv {

using KeyId = std::array<std::uint8_t, 8>;

// As minisign shows it: the id read as a little-endian number, in upper-case
// hex digits without leading zeros, e.g. "19EAF5627E0FD046" or "9CADAF36B72860B".
std::string key_id_text(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
    std::string source;  // the file it came from
};

// The key in a public key file's text; else the reason, naming `source` and
// the line, e.g. "keys/a.pub: line 2: not base64".
std::variant<PublicKey, std::string> parse_public_key(std::string_view text, const std::string& source);

// Where installed keys live; every "*.pub" file in it is trusted.
inline constexpr const char* kTrustedKeyFolder = "/etc/orv-update/trusted-keys";

// Files larger than these are refused unread.
inline constexpr std::size_t kMaxKeyFileSize = 16 * 1024;
inline constexpr std::size_t kMaxSignatureFileSize = 64 * 1024;
inline constexpr std::size_t kMaxTrustedKeys = 1000;

// Every file of `files` (each must exist) and every "*.pub" in `folder` (none
// when the folder does not exist; an empty name reads no folder), in that
// order, the folder's by name. A file that is missing, unreadable, too large
// or malformed is the error, naming it.
std::variant<std::vector<PublicKey>, std::string> load_trusted_keys(const std::vector<std::string>& files,
                                                                    const std::string& folder);

enum class SignatureAlgorithm { Legacy, Prehashed };  // "Ed", "ED"

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> comment_signature{};
};

// The signature in a signature file's text; else the reason, naming `source`
// and the line.
std::variant<Signature, std::string> parse_signature(std::string_view text, const std::string& source);

enum class SignatureVerdict {
    Verified,
    NoSignature,          // no FILE.minisig
    UnreadableSignature,  // there, but it cannot be read or is too large
    MalformedSignature,
    UntrustedKey,       // signed by a key none of the trusted keys has the id of
    BadSignature,       // the file is not the one signed (or the key is not the signer's)
    BadTrustedComment,  // the file's signature holds, its trusted comment does not
};

struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::NoSignature;
    // For a refusal its text, naming the file; for Verified, e.g.
    // "fw.hex: signed by key 19EAF5627E0FD046 (/etc/orv-update/trusted-keys/line.pub)".
    std::string message;
    std::string signature_file;
    bool has_key_id = false;  // from the signature, once it could be parsed
    KeyId key_id{};
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    std::string key_source;       // Verified: the trusted key's file
    std::string trusted_comment;  // Verified: checked with the signature; may hold any bytes but a line end
};

// The verdict on `text` and the signature file's text, by `keys`. `name` is
// the firmware file's for the messages.
SignatureCheck check_signature(std::string_view text, std::string_view signature_text,
                               const std::string& signature_file, const std::vector<PublicKey>& keys,
                               const std::string& name);

// The same with the signature read from `path` + ".minisig".
SignatureCheck check_file_signature(const std::string& path, std::string_view text,
                                    const std::vector<PublicKey>& keys);

// "verified", "no signature", "unreadable signature", ... for results and logs.
const char* verdict_name(SignatureVerdict verdict);

}  // namespace orv
