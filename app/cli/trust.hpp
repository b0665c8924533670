// Whether a firmware text may be used, before any board is touched: the
// SHA-256 that --expect-sha256 gives, and a minisign signature by a trusted
// key once any key is configured.
#pragma once

#include "app/cli/command.hpp"
#include "app/cli/output.hpp"
#include "app/cli/results.hpp"
#include "firmware/digest.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orv {
struct PublicKey;
}

namespace orv::cli {

// Where installed keys live: /etc/orv-update/trusted-keys, and on Windows
// orv-update\trusted-keys in the ProgramData folder. Empty when the platform
// cannot say, and then none are read.
std::string default_trusted_key_folder();

// The keys of --trusted-key and of `folder`. 0, or the refusal's status
// (already reported): a --trusted-key file that cannot be used is bad usage,
// an installed key that cannot be used leaves no way to trust any file.
int load_keys(const Command& command, const std::string& folder, std::vector<PublicKey>& keys,
              Results& results);

// The checks of `text`, whose hash is `hash`, against the command's expected
// hash and `keys`: 0, or the refusal's status (already reported). `path` is
// empty for the bundled firmware, which needs no signature. What the
// signature says goes into `summary`.
int check_trust(const Command& command, const std::vector<PublicKey>& keys, const std::string& path,
                std::string_view text, const Sha256& hash, FirmwareSummary& summary, Results& results);

}  // namespace orv::cli
