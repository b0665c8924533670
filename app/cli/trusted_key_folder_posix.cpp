/*
 * Names one fixed folder for installed keys, whatever the environment holds.
 */
#include "app/cli/trust.hpp"

#include "firmware/signature.hpp"

namespace orv::cli {

std::string default_trusted_key_folder() { return kTrustedKeyFolder; }

}  // namespace orv::cli
