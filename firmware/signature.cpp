/*
 * Decides whether a firmware file carries a valid minisign signature by one of a given list of
 * keys. load_trusted_keys builds that list first; check_file_signature then reads the signature
 * file beside the firmware and hands its text to check_signature, which parses it, selects keys by
 * id, and verifies the firmware before the trusted comment. Key and signature files pass through
 * the same steps: read_bounded caps their size, lines_of splits them, and from_base64 decodes
 * their payload. Failures travel back as text inside a variant or optional, and check_signature
 * turns them into a verdict with a message.
 */
#include "firmware/signature.hpp"

#include "firmware/signature_crypto.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a text without their "\n" or "\r\n"; a last line end adds no
// empty line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // On the last line without a line end, end is npos and substr takes everything that
        // remains; the loop then stops before end + 1 could wrap around.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string at_line(const std::string& source, std::size_t line)
{
    return source + ": line " + std::to_string(line) + ": ";
}

// Gives -1 for a character outside the alphabet, '=' included, so padding has to be cut off before
// digits are looked up.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The bytes of a standard base64 text, padded to a multiple of four digits
// with no bits left over (the one encoding of those bytes), or the reason.
std::variant<std::vector<std::uint8_t>, std::string> from_base64(std::string_view text)
{
    if (text.empty()) return std::string("empty where base64 is expected");
    std::size_t padding = 0;
    // At most two '=' count as padding. A third stays among the digits and is refused there with
    // its column.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const std::string_view digits = text.substr(0, text.size() - padding);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (base64_value(digits[i]) < 0) return "not base64 (column " + std::to_string(i + 1) + ")";
    }
    // The length includes the padding, so unpadded text is refused. Bad characters are looked for
    // first because their message can name a column.
    if (text.size() % 4 != 0)
        return "not base64 (" + std::to_string(text.size()) + " digits, not a multiple of 4)";
    std::vector<std::uint8_t> bytes;
    // bits holds the count bits not yet written out. For "Rw==", the digits 17 and 48 make 1136 in
    // 12 bits; shifting by 4 yields the byte 71, and the 4 bits left are 0. "Rx==" would leave 1
    // and is refused below, so two different texts cannot decode to the same bytes.
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : digits) {
        bits = bits << 6 | static_cast<std::uint32_t>(base64_value(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
            // Dropping the bits already written keeps the accumulator to at most 12 bits, so the
            // cast above loses nothing and the test after the loop sees just the leftover.
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) return std::string("not base64 (bits left over before the padding)");
    return bytes;
}

// Reads two bytes without checking, so callers test the decoded length first. Bytes outside
// printable ASCII become '?', which keeps control characters out of the error message.
std::string algorithm_text(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto c = static_cast<char>(bytes[i]);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

// Any non-empty line after `used` lines, as an error.
std::optional<std::string> refuse_extra_lines(const std::vector<std::string_view>& lines, std::size_t used,
                                              const std::string& source, const char* what)
{
    // Empty lines at the end are accepted. The index starts at 0 and messages count from 1, hence
    // i + 1.
    for (std::size_t i = used; i < lines.size(); ++i) {
        if (!lines[i].empty()) return at_line(source, i + 1) + "unexpected text after the " + what;
    }
    return std::nullopt;
}

struct ReadFailure {
    // Separates a file that does not exist from one that cannot be used; check_file_signature
    // gives the two different verdicts.
    bool missing = false;
    std::string message;
};

// The whole file, if it is a regular file of at most `limit` bytes.
std::variant<std::string, ReadFailure> read_bounded(const std::string& path, std::size_t limit)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before the error code, because status may also set that code for a missing path, and
    // the file would then be reported as unreadable instead of missing.
    if (status.type() == fs::file_type::not_found) return ReadFailure{true, path + ": no such file"};
    if (error) return ReadFailure{false, path + ": " + error.message()};
    if (status.type() == fs::file_type::directory) return ReadFailure{false, path + ": is a directory"};
    // A FIFO or a device would block the open or never end.
    if (status.type() != fs::file_type::regular) return ReadFailure{false, path + ": not a regular file"};
    const auto size = fs::file_size(path, error);
    // A failed size query is not fatal here: the bounded read below still enforces the limit.
    if (!error && size > limit) {
        return ReadFailure{false, path + ": too large (" + std::to_string(size) + " bytes; at most "
                                      + std::to_string(limit) + ")"};
    }
    // The deleter closes the file on each return path below; unique_ptr does not call it when
    // fopen gave null.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        // Copied at once, since building the message strings may change errno. ENOENT is still
        // possible here if the file vanished after the status call.
        const int code = errno;
        if (code == ENOENT) return ReadFailure{true, path + ": no such file"};
        return ReadFailure{false, path + ": cannot be read: " + std::strerror(code)};
    }
    // One byte more than allowed tells a file that grew since.
    std::string text(limit + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get())) return ReadFailure{false, path + ": cannot be read"};
    // The buffer has limit + 1 bytes, so a full read means the file is over the limit, while one
    // of exactly limit bytes passes.
    if (got > limit) {
        return ReadFailure{false, path + ": too large (more than " + std::to_string(limit) + " bytes)"};
    }
    text.resize(got);
    return text;
}

bool ends_with(std::string_view text, std::string_view end)
{
    // The length comparison has to come first: with a shorter text the subtraction would wrap
    // around and substr would throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Appends one key to keys, or returns the reason and leaves keys as it was. The reason already
// names the path, so callers pass it on unchanged.
std::optional<std::string> load_key(const std::string& path, std::vector<PublicKey>& keys)
{
    auto read = read_bounded(path, kMaxKeyFileSize);
    if (auto* failure = std::get_if<ReadFailure>(&read)) return failure->message;
    auto key = parse_public_key(std::get<std::string>(read), path);
    if (auto* reason = std::get_if<std::string>(&key)) return *reason;
    keys.push_back(std::move(std::get<PublicKey>(key)));
    return std::nullopt;
}

bool verifies(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message, std::size_t size,
              const PublicKey& key)
{
    return signature_crypto::ed25519_verifies(signature, message, size, key.key);
}

}  // namespace

std::string key_id_text(const KeyId& id)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Walks from the last byte to the first because the id is little-endian: stored as 0B 86 72 6B
    // F3 DA CA 09, it reads 09CADAF36B72860B and loses its leading zero below.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0xF];
    }
    // minisign writes the number without leading zeros.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
    return text.substr(first);
}

std::variant<PublicKey, std::string> parse_public_key(std::string_view text, const std::string& source)
{
    const auto lines = lines_of(text);
    if (lines.empty()) return source + ": empty, not a minisign public key";
    if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
        return at_line(source, 1) + "not a minisign public key (it must start with \"untrusted comment: \")";
    if (lines.size() < 2 || lines[1].empty()) return at_line(source, 2) + "the key is missing";
    auto decoded = from_base64(lines[1]);
    if (auto* reason = std::get_if<std::string>(&decoded)) return at_line(source, 2) + *reason;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
    // 2 bytes of algorithm, 8 of key id and 32 of key. The fixed offsets below and algorithm_text
    // rely on this length having been checked.
    if (bytes.size() != 42)
        return at_line(source, 2) + "the key is " + std::to_string(bytes.size()) + " bytes, not 42";
    if (bytes[0] != 'E' || bytes[1] != 'd')
        return at_line(source, 2) + "the key's algorithm is \"" + algorithm_text(bytes)
               + "\", not Ed25519 (\"Ed\")";
    if (auto extra = refuse_extra_lines(lines, 2, source, "key")) return *extra;
    PublicKey key;
    std::copy_n(bytes.begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(bytes.begin() + 10, key.key.size(), key.key.begin());
    key.source = source;
    return key;
}

// One bad file fails the whole load, so a caller never gets a partial list. The order of the
// result matters: check_signature reports the first key that verifies.
std::variant<std::vector<PublicKey>, std::string> load_trusted_keys(const std::vector<std::string>& files,
                                                                    const std::string& folder)
{
    std::vector<PublicKey> keys;
    for (const std::string& file : files) {
        if (auto error = load_key(file, keys)) return *error;
    }
    if (folder.empty()) return keys;
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    // A folder that does not exist is no error and leaves just the keys from files. As in
    // read_bounded, this is tested before the error code.
    if (status.type() == fs::file_type::not_found) return keys;
    if (error) return folder + ": " + error.message();
    if (status.type() != fs::file_type::directory) return folder + ": not a folder";
    std::vector<std::string> names;
    // The error_code forms are used so that a failure ends the loop instead of throwing; it is
    // reported after the loop. Entries are picked by name alone, and load_key later refuses those
    // that are not regular files.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Hidden files are an editor's or a package manager's leftovers.
        if (name.front() != '.' && ends_with(name, ".pub")) names.push_back(entry->path().string());
        // Checked while collecting, so a huge folder stops the scan early and no key file has been
        // opened by then. The limit counts the folder's files, not those listed in files.
        if (names.size() > kMaxTrustedKeys)
            return folder + ": more than " + std::to_string(kMaxTrustedKeys) + " key files";
    }
    if (error) return folder + ": cannot be read: " + error.message();
    // Directory iteration has no defined order; sorting makes the key order, and with it the first
    // error reported, the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (auto failure = load_key(name, keys)) return *failure;
    }
    return keys;
}

// Checks the form alone, line by line, and stops at the first problem; whether the signatures hold
// is left to check_signature.
std::variant<Signature, std::string> parse_signature(std::string_view text, const std::string& source)
{
    const auto lines = lines_of(text);
    if (lines.empty()) return source + ": empty, not a minisign signature";
    if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
        return at_line(source, 1) + "not a minisign signature (it must start with \"untrusted comment: \")";
    if (lines.size() < 2 || lines[1].empty()) return at_line(source, 2) + "the signature is missing";
    auto decoded = from_base64(lines[1]);
    if (auto* reason = std::get_if<std::string>(&decoded)) return at_line(source, 2) + *reason;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
    // 2 bytes of algorithm, 8 of key id and 64 of signature, which the offsets 2 and 10 below
    // depend on.
    if (bytes.size() != 74)
        return at_line(source, 2) + "the signature is " + std::to_string(bytes.size()) + " bytes, not 74";
    Signature signature;
    if (bytes[0] == 'E' && bytes[1] == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else if (bytes[0] == 'E' && bytes[1] == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else {
        return at_line(source, 2) + "the signature's algorithm is \"" + algorithm_text(bytes)
               + "\", not Ed25519 (\"Ed\" or \"ED\")";
    }
    std::copy_n(bytes.begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(bytes.begin() + 10, signature.signature.size(), signature.signature.begin());
    if (lines.size() < 3) return at_line(source, 3) + "the trusted comment is missing";
    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
        return at_line(source, 3) + "it must start with \"trusted comment: \"";
    // The prefix is dropped here because the comment's signature covers just the text after it. A
    // comment with nothing after the prefix is accepted.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (lines.size() < 4 || lines[3].empty())
        return at_line(source, 4) + "the trusted comment's signature is missing";
    auto global = from_base64(lines[3]);
    if (auto* reason = std::get_if<std::string>(&global)) return at_line(source, 4) + *reason;
    const auto& global_bytes = std::get<std::vector<std::uint8_t>>(global);
    if (global_bytes.size() != 64) {
        return at_line(source, 4) + "the trusted comment's signature is "
               + std::to_string(global_bytes.size()) + " bytes, not 64";
    }
    std::copy(global_bytes.begin(), global_bytes.end(), signature.comment_signature.begin());
    if (auto extra = refuse_extra_lines(lines, 4, source, "signature")) return *extra;
    return signature;
}

SignatureCheck check_signature(std::string_view text, std::string_view signature_text,
                               const std::string& signature_file, const std::vector<PublicKey>& keys,
                               const std::string& name)
{
    SignatureCheck check;
    check.signature_file = signature_file;
    auto parsed = parse_signature(signature_text, signature_file);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        check.verdict = SignatureVerdict::MalformedSignature;
        check.message = "malformed signature: " + *reason;
        return check;
    }
    const Signature& signature = std::get<Signature>(parsed);
    // Filled in before verification, so that later refusals also tell which key id and algorithm
    // the signature names.
    check.has_key_id = true;
    check.key_id = signature.key_id;
    check.algorithm = signature.algorithm;
    const std::string id = key_id_text(signature.key_id);

    // Declared outside the branch because message may point into it until the last key has been
    // tried.
    std::array<std::uint8_t, 64> digest{};
    const auto* message = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t size = text.size();
    // A prehashed signature covers the 64-byte digest and a legacy one the text itself, so message
    // and size have to be switched together.
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        digest = signature_crypto::blake2b_512(text);
        message = digest.data();
        size = digest.size();
    }
    // Two trusted keys may share an id: the one that verifies counts.
    const PublicKey* signer = nullptr;
    // Tells an id that no key has from an id that matched without verifying. The first gives
    // UntrustedKey, the second BadSignature.
    bool known_id = false;
    for (const PublicKey& key : keys) {
        if (key.id != signature.key_id) continue;
        known_id = true;
        if (verifies(signature.signature, message, size, key)) {
            signer = &key;
            break;
        }
    }
    if (!known_id) {
        check.verdict = SignatureVerdict::UntrustedKey;
        check.message = name + ": signed by key " + id + ", which is not a trusted key";
        return check;
    }
    if (signer == nullptr) {
        check.verdict = SignatureVerdict::BadSignature;
        check.message = name + ": bad signature (" + signature_file + ", key " + id
                        + "): the file is not the one that was signed";
        return check;
    }
    // The comment's signature covers the 64 raw signature bytes followed by the comment, so a
    // 10-byte comment makes a message of 74 bytes. This binds the comment to this signature: one
    // copied from another signature file does not verify. The key has to be the one that verified
    // the firmware, not merely one with the same id.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (!verifies(signature.comment_signature, signed_comment.data(), signed_comment.size(), *signer)) {
        check.verdict = SignatureVerdict::BadTrustedComment;
        check.message =
            name + ": the trusted comment of " + signature_file + " is not the one signed by key " + id;
        return check;
    }
    // The comment and the key's source are copied into the result from here on, so a refused check
    // does not hand out a comment that failed verification.
    check.verdict = SignatureVerdict::Verified;
    check.key_source = signer->source;
    check.trusted_comment = signature.trusted_comment;
    check.message = name + ": signed by key " + id + " (" + signer->source + ")";
    return check;
}

// Judges the text passed in and does not read path itself; path serves to find the signature file
// and to name the firmware in messages.
SignatureCheck check_file_signature(const std::string& path, std::string_view text,
                                    const std::vector<PublicKey>& keys)
{
    const std::string signature_file = path + ".minisig";
    auto read = read_bounded(signature_file, kMaxSignatureFileSize);
    if (auto* failure = std::get_if<ReadFailure>(&read)) {
        SignatureCheck check;
        check.signature_file = signature_file;
        // A missing signature file and one that exists but cannot be used stay distinct, so
        // callers can treat unsigned firmware differently. In both cases has_key_id stays false,
        // as nothing was parsed.
        check.verdict =
            failure->missing ? SignatureVerdict::NoSignature : SignatureVerdict::UnreadableSignature;
        check.message = failure->missing ? path + ": not signed (no " + signature_file + ")"
                                         : "unreadable signature: " + failure->message;
        return check;
    }
    return check_signature(text, std::get<std::string>(read), signature_file, keys, path);
}

const char* verdict_name(SignatureVerdict verdict)
{
    switch (verdict) {
    case SignatureVerdict::Verified: return "verified";
    case SignatureVerdict::NoSignature: return "no signature";
    case SignatureVerdict::UnreadableSignature: return "unreadable signature";
    case SignatureVerdict::MalformedSignature: return "malformed signature";
    case SignatureVerdict::UntrustedKey: return "untrusted key";
    case SignatureVerdict::BadSignature: return "bad signature";
    case SignatureVerdict::BadTrustedComment: return "bad trusted comment";
    }
    // Reached for a value that is none of the enumerators. With no default label in the switch,
    // compilers can warn when a new verdict has no case.
    return "unknown";
}

}  // namespace orv
