#include "zelk/home/zelk_home.h"

#include <string>

namespace zelk::home {

std::filesystem::path resolve_zelk_home(const base::Environment& env, const std::filesystem::path& cwd) {
  if (auto home = env.get("ZELK_HOME")) return base::anchor_workspace_path(*home, env, cwd);
  if (auto home = env.get("HOME")) return std::filesystem::path(std::string(*home)) / ".zelk";
  return std::filesystem::path(".") / ".zelk";
}

std::filesystem::path config_file_path(const std::filesystem::path& home) { return home / "config.json"; }

}  // namespace zelk::home
