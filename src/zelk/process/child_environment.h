// The environment a local child starts with, built from scratch: the system
// variables of a short allow-list and the declaration's own names, copied
// from the run's environment map; the workspace as ZELK_CWD; the inputs as one
// JSON document (a variable, or a private file when large) and one
// ZELK_INPUT_<KEY> variable per short input. Sandboxed runs also get a private
// temporary directory that TMPDIR, TMP and TEMP point at.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/atomic_file.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/base/temp_files.h"
#include "zelk/process/process_error.h"
#include "zelk/process/sandbox_enforcer.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::process {

// PATH, HOME, TMPDIR, TMP, TEMP, SystemRoot, WINDIR, COMSPEC, PATHEXT, in this order.
const std::vector<std::string>& default_env_allowlist();

inline constexpr std::size_t kInputsJsonVariableLimit = 49152;
inline constexpr std::size_t kInputVariableLimit = 8192;

// Creates the private temporary directory (random name, mode 0700) of a
// declared sandbox whose enforcer is not direct, inside `system_temp` (the
// process's own temporary directory, never the run's map; /tmp instead
// where another user could change it, as base::make_own_temp_dir says,
// after what killed runs left there is swept), points TMPDIR, TMP and TEMP
// of `working_env` at it and adds it, held, to `dirs` (the last of them),
// to be removed with base::remove_held_temp_dir: while it is held, no
// run's sweep removes it.
// From then on it is reached only through its descriptor. Returns its
// path, or nothing when the run gets none.
std::expected<std::optional<std::filesystem::path>, ProcessError> create_sandbox_temp_dir(
    const SandboxDecl& sandbox, const std::optional<SandboxEnforcer>& enforcer,
    const std::filesystem::path& system_temp, base::Environment& working_env, std::vector<base::HeldTempDir>& dirs);

// A run's private temporary directory as made: its path, and the
// descriptor its maker holds it by.
struct PrivateDirAt {
  std::filesystem::path path;
  int fd = -1;
};

// The allow-listed variables of `working_env` plus ZELK_CWD. A declared name
// that the system reserves is refused, present or not.
std::expected<base::Environment::Map, ProcessError> build_sandbox_env_allowlist(const SandboxDecl& sandbox,
                                                                                const base::Environment& working_env);

// The allow-list plus the inputs: ZELK_INPUTS_JSON, or ZELK_INPUTS_PATH naming
// a private "inputs.json" when the document exceeds 49,152 bytes (its
// directory, under the working map's TMPDIR, TMP or TEMP, else `system_temp`,
// or /tmp as base::make_own_temp_dir says, added, held, to `dirs` as the
// private one is), and
// ZELK_INPUT_<KEY> per input of at most 8,192 rendered bytes. Keys that map
// to one name are refused. With `private_dir`, the run's private temporary
// directory, that directory is made in it and the file in that, beneath its
// descriptor, and its removal takes them. Elsewhere the file is written
// beneath the descriptor its directory's maker returned.
std::expected<base::Environment::Map, ProcessError> build_child_environment(
    const SandboxDecl& sandbox, const base::Environment& working_env, const std::filesystem::path& system_temp,
    const base::JsonObject& inputs, std::vector<base::HeldTempDir>& dirs,
    const std::optional<PrivateDirAt>& private_dir = std::nullopt);

// "ZELK_INPUT_" and the key with ASCII letters upper-cased, digits kept, and
// each run of other characters between two kept ones turned into one "_".
std::string input_variable_name(std::string_view key);

}  // namespace zelk::process
