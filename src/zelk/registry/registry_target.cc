/*
 * Turns the registry options, the environment and the working directory into one target, then
 * derives the texts that target is shown, filed and judged by. Resolution is a chain of early
 * returns in which the first source given decides, and it reports no failure. The text functions
 * branch on the variant. A local target's authority is built from its label, so changing the
 * label's form changes the authority too.
 */
#include "zelk/registry/registry_target.h"

#include <system_error>

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/home/zelk_home.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

std::string canonical_text(const fs::path& path) {
  // With the error_code overload a missing directory does not throw; its path is then used as
  // given.
  std::error_code ec;
  // path access: shows the registry directory the user named as its real path; opens nothing
  fs::path canonical = fs::canonical(path, ec);
  return base::path_text(ec ? path : canonical);
}

// The home's "registry", reached below the opened home.
LocalRegistryTarget default_registry(const base::Environment& env, const fs::path& cwd,
                                     std::optional<std::string> registry_url) {
  // The home is also kept as opened_root, which marks the default store; the other local targets
  // leave that field empty.
  const fs::path home = home::resolve_zelk_home(env, cwd);
  return LocalRegistryTarget{home / "registry", std::move(registry_url), false, home};
}

}  // namespace

bool is_http_registry_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

fs::path resolve_registry_dir_argument(std::string_view text, const base::Environment& env, const fs::path& cwd) {
  if (text.starts_with('/')) return fs::path(std::string(text));
  return base::resolve_workspace_path(text, env, cwd);
}

RegistryTarget resolve_registry_target(const std::optional<std::string>& registry,
                                       const std::optional<std::string>& registry_dir, const base::Environment& env,
                                       const fs::path& cwd) {
  const std::optional<std::string_view> env_url = env.get("ZELK_REGISTRY_URL");
  std::optional<std::string> hosted_url;
  if (env_url && is_http_registry_url(*env_url)) hosted_url = std::string(*env_url);

  if (registry) {
    if (is_http_registry_url(*registry)) return RemoteRegistryTarget{*registry};
    if (registry->starts_with("file://")) return LocalRegistryTarget{fs::path(registry->substr(7)), hosted_url, true};
    return LocalRegistryTarget{base::resolve_workspace_path(*registry, env, cwd), hosted_url, false};
  }
  if (registry_dir) return LocalRegistryTarget{resolve_registry_dir_argument(*registry_dir, env, cwd), hosted_url, false};
  if (auto dir = env.get("ZELK_REGISTRY_DIR"))
    return LocalRegistryTarget{base::resolve_workspace_path(*dir, env, cwd), hosted_url, false};
  if (env_url) {
    if (hosted_url) return RemoteRegistryTarget{*hosted_url};
    // A URL with another scheme cannot be a remote target, yet the default store carries it
    // unchanged, whereas beside ZELK_REGISTRY_DIR it is dropped.
    return default_registry(env, cwd, std::string(*env_url));
  }
  return default_registry(env, cwd, std::nullopt);
}

std::string describe_registry_target(const RegistryTarget& target) {
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target))
    return fmt::format("remote {}", display_registry_url(remote->url));
  const auto& local = std::get<LocalRegistryTarget>(target);
  return fmt::format("{} {}", local.file_url ? "file" : "local", base::path_text(local.path));
}

std::string registry_target_label(const RegistryTarget& target) {
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target))
    return fmt::format("remote:{}", display_registry_url(remote->url));
  const auto& local = std::get<LocalRegistryTarget>(target);
  // The canonical path gives a directory the same label whether it is reached directly or through
  // a link; describe_registry_target shows the path as given.
  return fmt::format("{}:{}", local.file_url ? "file" : "local", canonical_text(local.path));
}

std::optional<RegistrySourceAuthority> registry_target_authority(const RegistryTarget& target) {
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) return remote_registry_authority(remote->url);
  return RegistrySourceAuthority::labelled(registry_target_label(target));
}

std::string_view registry_source_word(const RegistryTarget& target) {
  if (std::holds_alternative<RemoteRegistryTarget>(target)) return "remote";
  return std::get<LocalRegistryTarget>(target).file_url ? "file" : "local";
}

}  // namespace zelk::registry
