// The environment snapshot: the process environment copied once, when a command
// starts, into a map sorted by name, and handed down from there. Names and
// values are kept as raw bytes, so variables that are not UTF-8 never stop a
// command; readers that need text decide what such a value means.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::base {

class Environment {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Environment() = default;
  explicit Environment(Map vars) : vars_(std::move(vars)) {}

  // Copies the process environment. When a name appears twice the first
  // occurrence wins, as it does for getenv; entries without "=" are skipped.
  static Environment snapshot();

  // Builds a snapshot from an environment list in the operating system's
  // order ("NAME=value" entries), with the same first-occurrence rule.
  static Environment from_entries(const std::vector<std::string>& entries);

  // The raw value of `name`, or nothing when it is not set (a set but empty
  // variable gives an empty view).
  std::optional<std::string_view> get(std::string_view name) const;
  // The value of `name` when it is set and valid UTF-8; a value that is not
  // UTF-8 counts as not set.
  std::optional<std::string_view> text(std::string_view name) const;
  bool contains(std::string_view name) const { return vars_.find(name) != vars_.end(); }

  void set(std::string name, std::string value);
  void erase(std::string_view name);

  // A variable zelk adds for a run itself (the skill's tool roots), which
  // every copy of the map tells apart from one the user set: a child
  // process sees both alike, zelk's own readers need not take them alike.
  // A later set or erase of the name makes it an ordinary variable again.
  void set_added(std::string name, std::string value);
  bool added(std::string_view name) const { return added_.find(name) != added_.end(); }

  const Map& vars() const { return vars_; }
  // "NAME=value" entries in name order, the form execve takes.
  std::vector<std::string> to_entries() const;

 private:
  Map vars_;
  std::set<std::string, std::less<>> added_;
};

// Which directory a command works in. Wrappers and package managers start
// zelk from elsewhere, so ZELK_CWD (set explicitly), INIT_CWD (where a
// package-manager script started) and a workspace root marked by
// "pnpm-workspace.yaml" take precedence over the process directory.

// The nearest of `dir` and its ancestors holding "pnpm-workspace.yaml" (any
// kind of entry, symbolic links followed), or nothing.
std::optional<std::filesystem::path> find_workspace_root(const std::filesystem::path& dir);

// ZELK_CWD as given (even when it does not exist), else the workspace root of
// `cwd`, else INIT_CWD as given, else `cwd`. Never fails.
std::filesystem::path resolve_cwd_from_env(const Environment& env, const std::filesystem::path& cwd);

// A path argument: unchanged when absolute; else joined onto the first of
// ZELK_CWD, INIT_CWD, the workspace root and `cwd` under which it exists;
// else joined onto the first present of ZELK_CWD, the workspace root,
// INIT_CWD and `cwd`. Values that are not UTF-8 count as unset.
std::filesystem::path resolve_workspace_path(std::string_view path, const Environment& env,
                                             const std::filesystem::path& cwd);

// A path argument naming a place that need not exist yet (a home, a registry
// directory): unchanged when it starts with "/", else joined onto
// resolve_cwd_from_env. An empty path gives that base followed by "/".
std::filesystem::path anchor_workspace_path(std::string_view path, const Environment& env,
                                            const std::filesystem::path& cwd);

// The base directory of commands that write relative to where they were
// started: ZELK_CWD, else INIT_CWD, each made absolute against `cwd` (an empty
// value included), else `cwd`.
std::filesystem::path base_directory_from_env(const Environment& env, const std::filesystem::path& cwd);

}  // namespace zelk::base
