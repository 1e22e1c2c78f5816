// Two small renderings of an installed registry version: the JSON summary an
// installation keeps as its metadata, and the digest lines whose SHA-256
// names the last component of an install directory. Pure: no file, no
// environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/registry/hosted_answers.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/package_install.h"

namespace zelk::registry {

// The object {ref, skill_id, version, digest, profile_digest, package_digest,
// trust_tier, publisher, install_count, source_label, destination, status}:
// optional texts only when not blank after trimming (written as they are),
// publisher and install count only with a hosted `acquired` answer, status
// "unchanged" or "installed". Never fails.
base::JsonValue registry_install_summary_to_json(const RegistryInstallCandidate& candidate,
                                                 const RegistryInstallResult& result,
                                                 const RegistryAcquireAnswer* acquired);

// "digest={}\nprofile_digest={}\npackage_digest={}\n", an absent digest
// written as nothing. Never fails.
std::string registry_digest_lines(std::string_view digest, const std::optional<std::string>& profile_digest,
                                  const std::optional<std::string>& package_digest);

}  // namespace zelk::registry
