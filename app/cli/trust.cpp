/*
 * Gathers the trusted keys, then checks a firmware text against an expected hash and those keys.
 * load_keys() has to come first, because an empty key list makes check_trust() ask for no
 * signature. Both return 0 to go on, and a refusal returns what results.fail() gives for its
 * status and message.
 */
#include "app/cli/trust.hpp"

#include "app/cli/exit_status.hpp"
#include "firmware/signature.hpp"

#include <utility>
#include <variant>

namespace orv::cli {

int load_keys(const Command& command, const std::string& folder, std::vector<PublicKey>& keys,
              Results& results)
{
    // Apart, so that the refusal says whose fault it is: the command line's
    // or the installation's.
    auto given = load_trusted_keys(command.trusted_keys, {});
    if (auto* error = std::get_if<std::string>(&given)) {
        return results.fail(static_cast<int>(ExitStatus::Usage),
                            "orv-update: --trusted-key: " + printable_name(*error));
    }
    auto installed = load_trusted_keys({}, folder);
    if (auto* error = std::get_if<std::string>(&installed)) {
        return results.fail(
            static_cast<int>(ExitStatus::Untrusted),
            "orv-update: an installed trusted key cannot be used: " + printable_name(*error)
                + "\norv-update: no firmware file can be trusted until it is mended or removed");
    }
    // Reached only when both loads succeeded, so a refusal leaves the caller's list as it was.
    // Earlier contents are replaced, and the command line's keys come before the installed ones.
    keys = std::move(std::get<std::vector<PublicKey>>(given));
    for (PublicKey& key : std::get<std::vector<PublicKey>>(installed))
        keys.push_back(std::move(key));
    return 0;
}

int check_trust(const Command& command, const std::vector<PublicKey>& keys, const std::string& path,
                std::string_view text, const Sha256& hash, FirmwareSummary& summary, Results& results)
{
    // Bundled firmware has no path, so its name must already be in the summary for the mismatch
    // message.
    const std::string shown = path.empty() ? summary.name : printable_name(path);
    // Compared before the early return below, so an expected hash also binds bundled firmware and
    // runs without keys.
    if (command.expect_sha256 && *command.expect_sha256 != hash) {
        return results.fail(static_cast<int>(ExitStatus::HashMismatch),
                            "orv-update: " + sha256_mismatch(shown, hash, *command.expect_sha256));
    }
    // Without a key nothing is asked of a file; the bundled firmware is
    // part of the program, trusted as the program is.
    if (keys.empty() || path.empty()) return 0;
    const SignatureCheck check = check_file_signature(path, text, keys);
    // Every other verdict refuses, so the summary gets a signature only from a verified file.
    if (check.verdict != SignatureVerdict::Verified) {
        return results.fail(static_cast<int>(ExitStatus::Untrusted),
                            "orv-update: " + printable_name(check.message)
                                + "\norv-update: with a trusted key configured, only firmware signed by one "
                                  "is written or compared");
    }
    SignatureSummary signature;
    signature.key_id = key_id_text(check.key_id);
    signature.key_file = check.key_source;
    signature.trusted_comment = check.trusted_comment;
    summary.signature = std::move(signature);
    return 0;
}

}  // namespace orv::cli
