// The scratch workspaces of dev fixtures: the placeholder variables of a
// fixture, its declared files written below a private temporary directory
// (never outside it), an optional git repository with one baseline commit
// and uncommitted changes on top, and the one way dev lanes start children
// (tool commands and git) with bounded time and output.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/base/temp_files.h"
#include "zelk/harness/harness_error.h"

namespace zelk::harness {

using PlaceholderVariables = std::map<std::string, std::string>;

// A held temporary directory (base::make_own_temp_dir), written and
// removed with everything in it beneath its descriptor when its owner goes
// away; its path is only handed to the commands that run in it.
class ScratchDirectory {
 public:
  ScratchDirectory() = default;
  explicit ScratchDirectory(base::HeldTempDir dir) : dir_(std::move(dir)) {}
  ScratchDirectory(ScratchDirectory&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.path.clear(); }
  ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() { remove(); }

  const std::filesystem::path& path() const { return dir_.path; }
  int fd() const { return dir_.fd(); }
  bool empty() const { return dir_.path.empty(); }
  void remove();

 private:
  base::HeldTempDir dir_;
};

// Makes the held directory `prefix`<random> in TMPDIR of `process_env` (else
// /tmp, and /tmp where another user could change TMPDIR, as
// base::make_own_temp_dir says) as a ScratchDirectory, after what killed
// makers with the same prefix left there is swept; an error names where it
// was to be.
std::expected<ScratchDirectory, DevError> make_scratch_directory(const base::Environment& process_env,
                                                                 std::string_view prefix);

// Writes `content` as the new file `relative` (its missing directories
// made) beneath `root`, following no link; `executable` sets 0755.
std::expected<void, DevError> write_scratch_file(const ScratchDirectory& root, const std::filesystem::path& relative,
                                                 std::string_view content, bool executable = false);

struct FixtureWorkspace {
  ScratchDirectory root;  // empty when the fixture declares no workspace
  PlaceholderVariables variables;
};

// What dev children see: the process environment less every secret-like
// name, and their bounds.
struct DevProcessSettings {
  base::Environment env;
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::size_t output_limit = 1u << 20;
};

// The settings of a command: `process_env` without any name that names secret
// material (`kernel::names_secret_material`).
DevProcessSettings dev_process_settings(const base::Environment& process_env);

// Builds the variables and, when the document declares `workspace` (else
// `repo`) as an object, a private scratch directory with its files and
// optional git repository. On error nothing of the directory remains.
std::expected<FixtureWorkspace, DevError> prepare_fixture_repository(const std::filesystem::path& workspace_dir,
                                                                     const std::filesystem::path& fixture_path,
                                                                     const base::JsonObject& document,
                                                                     const DevProcessSettings& settings);

// Writes every entry of `table` (none or not an object: nothing) below
// `root`, keys in byte order; text values of text tables as themselves,
// everything else as pretty JSON and a newline; `executable` sets 0755.
std::expected<void, DevError> write_workspace_files(const ScratchDirectory& root, const base::JsonValue* table,
                                                    const PlaceholderVariables& variables, bool json, bool executable);

// Runs git with `args` in `root`: its own configuration only (no global or
// system files, hooks off, no inherited GIT_* variable). Fails with Spawn or
// FixtureCommand ("git {args}", the status, the trimmed output).
std::expected<void, DevError> run_fixture_git(const std::vector<std::string>& args, const std::filesystem::path& root,
                                              const DevProcessSettings& settings);

// Replaces "$NAME" then "${NAME}" of every variable, in name order.
std::string substitute_fixture_placeholders(std::string text, const PlaceholderVariables& variables);
base::JsonValue substitute_json_placeholders(const base::JsonValue& value, const PlaceholderVariables& variables);

// Joins `key` to `root` lexically ("." dropped, ".." removing the last
// component collected); nothing when the result leaves `root`.
std::optional<std::filesystem::path> join_below(const std::filesystem::path& root, const std::string& key);

}  // namespace zelk::harness
