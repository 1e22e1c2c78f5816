/*
 * Keeps a private copy of environment variables and works out from it which directory the user's
 * paths are relative to. Entries are split into a map once; later reads and changes touch that map
 * and not the process environment. The path functions draw on ZELK_CWD, INIT_CWD, the nearest
 * workspace root and the working directory in differing orders, so they can give different answers
 * for the same input.
 */
#include "zelk/base/environment.h"

#include <unistd.h>

#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"

namespace zelk::base {
namespace {

void add_entry(Environment::Map& vars, std::string_view entry) {
  // Only the first '=' splits: "A=b=c" is the name A with the value b=c, and an entry without one
  // is dropped.
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  // try_emplace keeps the first occurrence of a repeated name.
  vars.try_emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
}

}  // namespace

Environment Environment::snapshot() {
  Map vars;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) add_entry(vars, *p);
  return Environment(std::move(vars));
}

Environment Environment::from_entries(const std::vector<std::string>& entries) {
  Map vars;
  for (const auto& entry : entries) add_entry(vars, entry);
  return Environment(std::move(vars));
}

// The view points into the map, so it holds only until that variable is set again or erased.
std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Environment::text(std::string_view name) const {
  auto value = get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void Environment::set(std::string name, std::string value) {
  // A plain set takes back the mark an earlier set_added left on the name.
  if (auto it = added_.find(name); it != added_.end()) added_.erase(it);
  vars_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::set_added(std::string name, std::string value) {
  // Copied into added_ first, since the next line moves the name away.
  added_.insert(name);
  vars_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::erase(std::string_view name) {
  if (auto it = added_.find(name); it != added_.end()) added_.erase(it);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environment::to_entries() const {
  std::vector<std::string> entries;
  entries.reserve(vars_.size());
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

namespace {

std::optional<std::filesystem::path> env_path(const Environment& env, std::string_view name) {
  auto value = env.text(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::string(*value));
}

}  // namespace

std::optional<std::filesystem::path> find_workspace_root(const std::filesystem::path& dir) {
  std::filesystem::path current = dir;
  while (true) {
    // path access: looks for a package manager's workspace marker above the working directory; reads nothing
    if (can_stat(current / "pnpm-workspace.yaml")) return current;
    // The root directory has been checked by the time the walk ends here; a relative start such as
    // a/b tries a/b and a, then stops at the empty parent.
    if (!current.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::filesystem::path resolve_cwd_from_env(const Environment& env, const std::filesystem::path& cwd) {
  if (auto zelk_cwd = env_path(env, "ZELK_CWD")) return *zelk_cwd;
  if (auto root = find_workspace_root(cwd)) return *root;
  if (auto init_cwd = env_path(env, "INIT_CWD")) return *init_cwd;
  return cwd;
}

// The search order and the fallback order differ. With INIT_CWD=/w/pkg, workspace root /w and no
// ZELK_CWD, an a.txt present in both gives /w/pkg/a.txt, while one found nowhere gives /w/a.txt.
std::filesystem::path resolve_workspace_path(std::string_view path, const Environment& env,
                                             const std::filesystem::path& cwd) {
  std::filesystem::path relative{std::string(path)};
  if (path.starts_with('/')) return relative;
  auto zelk_cwd = env_path(env, "ZELK_CWD");
  auto init_cwd = env_path(env, "INIT_CWD");
  auto root = find_workspace_root(cwd);
  for (const auto* base : {&zelk_cwd, &init_cwd, &root}) {
    // path access: a path the user gave, looked for in the directories the user runs in
    if (*base && can_stat(**base / relative)) return **base / relative;
  }
  // path access: a path the user gave, looked for in the working directory
  if (can_stat(cwd / relative)) return cwd / relative;
  // Nothing exists yet, so the path goes under the first base that is set; here the workspace root
  // comes before INIT_CWD, as in resolve_cwd_from_env.
  for (const auto* base : {&zelk_cwd, &root, &init_cwd}) {
    if (*base) return **base / relative;
  }
  return cwd / relative;
}

std::filesystem::path anchor_workspace_path(std::string_view path, const Environment& env,
                                            const std::filesystem::path& cwd) {
  std::filesystem::path relative{std::string(path)};
  if (path.starts_with('/')) return relative;
  // The target itself is not looked for, so the result does not depend on whether it exists.
  return resolve_cwd_from_env(env, cwd) / relative;
}

std::filesystem::path base_directory_from_env(const Environment& env, const std::filesystem::path& cwd) {
  for (std::string_view name : {"ZELK_CWD", "INIT_CWD"}) {
    // Read with get and not text, so a value that is not valid UTF-8 still counts.
    if (auto value = env.get(name)) {
      std::filesystem::path p{std::string(*value)};
      return p.is_absolute() ? p : cwd / p;
    }
  }
  return cwd;
}

}  // namespace zelk::base
