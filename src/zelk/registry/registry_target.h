// Which registry a command talks to: a hosted registry reached over HTTP or a
// store directory on disk, chosen from the command's options, the
// environment snapshot and the working directory, and the three texts a
// target gives: what users see, the label an install is filed under, and the
// authority its signers are judged against.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/base/environment.h"
#include "zelk/registry/trust_keys.h"

namespace zelk::registry {

struct RemoteRegistryTarget {
  std::string url;  // as configured: not trimmed, not normalised
};

struct LocalRegistryTarget {
  std::filesystem::path path;
  // ZELK_REGISTRY_URL carried beside a local target; repeated in run hints.
  std::optional<std::string> registry_url;
  bool file_url = false;  // given as a "file://" value of --registry
  // The home whose "registry" the store is (the default store): opened as
  // it stands, the store below it reached following no link. Empty: the
  // store directory itself.
  std::filesystem::path opened_root;
};

using RegistryTarget = std::variant<RemoteRegistryTarget, LocalRegistryTarget>;

// Whether `url` starts with exactly "https://" or "http://".
bool is_http_registry_url(std::string_view url);

// --registry, then --registry-dir, then ZELK_REGISTRY_DIR, then
// ZELK_REGISTRY_URL, then the home's "registry" directory. Never fails and
// tests nothing for existence.
RegistryTarget resolve_registry_target(const std::optional<std::string>& registry,
                                       const std::optional<std::string>& registry_dir, const base::Environment& env,
                                       const std::filesystem::path& cwd);

// `text` unchanged when it starts with "/", else resolved against the workspace.
std::filesystem::path resolve_registry_dir_argument(std::string_view text, const base::Environment& env,
                                                    const std::filesystem::path& cwd);

// "remote {url}", "file {path}" or "local {path}" (the URL in its display form).
std::string describe_registry_target(const RegistryTarget& target);

// "remote:{url}", "file:{canonical path}" or "local:{canonical path}"; a path
// that cannot be made canonical is used as it is.
std::string registry_target_label(const RegistryTarget& target);

// The authority signers are judged against: the remote authority of the URL,
// or the label of a local target.
std::optional<RegistrySourceAuthority> registry_target_authority(const RegistryTarget& target);

// "remote", "file" or "local": the target kind as the command output names it.
std::string_view registry_source_word(const RegistryTarget& target);

}  // namespace zelk::registry
