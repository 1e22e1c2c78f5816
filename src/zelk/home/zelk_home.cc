#include "zelk/home/zelk_home.h"

#include <string>

namespace zelk::home {

std::filesystem::path resolve_zelk_home(const base::Environment& env, const std::filesystem::path& cwd) {
  if (auto home = env.get("ZELK_HOME")) {
    std::filesystem::path value{std::string(*home)};
    if (home->starts_with('/')) return value;
    // An empty value joins as the base followed by "/", as a path join does.
    return base::resolve_cwd_from_env(env, cwd) / value;
  }
  if (auto home = env.get("HOME")) return std::filesystem::path(std::string(*home)) / ".zelk";
  return std::filesystem::path(".") / ".zelk";
}

std::filesystem::path config_file_path(const std::filesystem::path& home) { return home / "config.json"; }

}  // namespace zelk::home
