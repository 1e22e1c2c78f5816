// The runner manifest of an installed registry skill comes back from its
// profile state: when "X.yaml" is missing from the skill directory, the
// document kept in ".zelk/profile.json" is written there, but only after
// its stored digest has been checked against it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/base/store_directory.h"

namespace zelk::registry {

// Whether a stored profile digest names `computed` ("sha256:<hex>"): equal,
// or equal without the prefix. Byte for byte; upper-case hex never matches.
bool profile_digest_matches(std::string_view stored, std::string_view computed);

// Writes "X.yaml" from the profile state unless it exists. The message names
// the profile state ("failed to read profile state {}: {}", "... missing
// profile data", "... missing profile document", "... digest mismatch:
// expected {}, received {}") or the manifest ("failed to restore runner
// manifest {}: {}"). Below the skill directory no link is followed, and the
// manifest is created by a rename that never replaces, given to the skill
// directory's owner.
std::expected<void, std::string> restore_runner_manifest(const base::StoreDirectory& skill_dir);
// The same for the skill directory at `skill_dir`, opened as it stands.
std::expected<void, std::string> restore_runner_manifest(const std::filesystem::path& skill_dir);

}  // namespace zelk::registry
