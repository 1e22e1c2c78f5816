// Local process preparation: turns a source that names a local command into
// the exact program, arguments, working directory and environment to start,
// the temporary directories to remove afterwards, and the sandbox posture.
// The one entry through which cli-tool and adapter processes and MCP tool
// servers get their sandbox.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/atomic_file.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/base/temp_files.h"
#include "zelk/parser/skill_source.h"
#include "zelk/process/capture.h"
#include "zelk/process/process_error.h"
#include "zelk/process/sandbox_enforcer.h"
#include "zelk/process/protected_paths.h"

namespace zelk::process {

// The command started on its declared policy alone, with the posture that
// says so: what a sandbox that does not prove itself falls back to where the
// run allows it.
struct UnconfinedCommand {
  std::string program;
  std::vector<std::string> args;
  base::JsonObject metadata;
};

// A child ready to start. It owns its cleanup directories (discarded without
// being run, it removes them), holding them until they are removed, and the
// descriptors its sandbox is handed.
class PreparedLocalProcess {
 public:
  PreparedLocalProcess() = default;
  PreparedLocalProcess(PreparedLocalProcess&&) = default;
  PreparedLocalProcess& operator=(PreparedLocalProcess&&) = default;
  PreparedLocalProcess(const PreparedLocalProcess&) = delete;
  PreparedLocalProcess& operator=(const PreparedLocalProcess&) = delete;
  ~PreparedLocalProcess();

  // Removes the cleanup directories beneath their descriptors, then lets go
  // of their locks (a sweep may take them only once they are gone);
  // "<path>: <error>" for each that could not be removed.
  std::vector<std::string> remove_cleanup();

  std::string program;  // the enforcer's executable when the command is wrapped
  std::vector<std::string> args;
  std::string cwd;  // lexically normalised, not canonical
  // The directories it made, held from their creation until they are
  // removed beneath their descriptors, so that no other run's sweep takes
  // them meanwhile.
  std::vector<base::HeldTempDir> cleanup_dirs;
  base::Environment::Map env;  // the complete environment of the child
  base::JsonObject metadata;   // the sandbox posture
  // The program is a sandbox that runs the command through this program's
  // supervisor (see ChildSpec), which proves the sandbox's posture and tells
  // how the command ended.
  bool wait_status_reporter = false;
  // Handed to the program as 5, 6, ...: the sandbox's system-call filter and
  // what it binds writable, opened when they were judged.
  std::vector<UniqueFd> descriptors;
  // Set where the supervisor proves the sandbox's posture: what applies when
  // the sandbox does not start the command (bubblewrap failed, or the
  // posture was refused): the violation, or the command on its declared
  // policy alone.
  std::optional<std::expected<UnconfinedCommand, ProcessError>> unproven;
  // Under bubblewrap: where the command stands in `args`, so that a run
  // puts its resource limits in front of it there (they bound the command,
  // not the sandbox's set-up).
  std::optional<std::size_t> command_at;
  // Set with `wait_status_reporter`: the command as it was before wrapping,
  // so it can be wrapped again without the supervisor.
  std::optional<CommandToWrap> sandbox_command;

  // The child to start for a process whose streams the caller serves itself
  // (standard streams left to the caller; the cleanup paths stay here).
  ChildSpec child_spec() const;
  // For a sandbox that did not start the command (`unproven` set): the
  // violation, or this process turned into its unconfined fallback
  // (program, arguments and posture; no reporter, no descriptors).
  std::expected<void, ProcessError> fall_back_from_unproven_sandbox();
  // For a sandbox that did not start the command (`unproven` set), given
  // how it ended (its raw wait status) and what it wrote on standard error:
  // where the system withheld what the supervisor's binds take, this
  // process becomes the same sandbox with bubblewrap binding what is kept
  // (`keep_with_bubblewrap_if_withheld`), to be started once more; else a
  // bubblewrap that works here (its probe runs pass) failed this sandbox's
  // set-up, which running the command without it would not mend, so the
  // SandboxViolation naming what it said (bubblewrap_setup_failure);
  // otherwise as `fall_back_from_unproven_sandbox`.
  std::expected<void, ProcessError> settle_unstarted_sandbox(int wait_status, std::string_view said);
  // For a sandbox whose supervisor said (by its exit status) that the system
  // withheld what keeping binds takes: bubblewrap binds them instead, with a
  // system-call filter of its own. True when it changed; a SandboxViolation
  // where bubblewrap's arguments cannot hold them (kept_binds_past_bubblewrap).
  std::expected<bool, ProcessError> keep_with_bubblewrap_if_withheld(int wait_status);
  // For a start that failed: when the sandbox counts on the supervisor and
  // the system has since refused to run it (supervisor_cannot_run), this
  // process becomes what it would have been prepared as without one:
  // bubblewrap's own child, bubblewrap proven by probe runs first, else the
  // unproven sandbox's violation or fallback. True when it changed, so the
  // start is worth making again; false when the failure was that start's
  // own.
  std::expected<bool, ProcessError> fall_back_if_supervisor_refused();

 private:
  // Program, arguments, descriptors and the command's place from `command`
  // wrapped again; without the supervisor, nothing is left to prove.
  void wrap_again(CommandToWrap command);
};

// Runs `prepared` to completion with what `request` sets (stdin, timeout,
// label, limits; the program, arguments, directory, environment and
// descriptors come from `prepared`), then removes the cleanup paths into the
// output's cleanup errors. Under bubblewrap the limits bound the command
// inside the sandbox, not bubblewrap. A bubblewrap that works here (its
// probe runs pass) but does not start the command is a SandboxViolation
// naming what it said (bubblewrap_setup_failure); any other sandbox that
// does not start the command leads to its violation, or to the command run
// once more on its declared policy alone, `prepared` then saying so; a supervisor the system refuses to run
// leaves the sandbox started once more without it
// (`fall_back_if_supervisor_refused`). Fails like
// `spawn_and_capture_process`, or with that SandboxViolation.
std::expected<CapturedProcessOutput, ProcessError> run_prepared_process(PreparedLocalProcess& prepared,
                                                                        ProcessSpawnRequest request);

// Prepares `source` (its command, args, cwd and sandbox) of the skill in
// `skill_dir` with the run's inputs and environment map; `command_env`, the
// command's own snapshot, places the temporary directories, and no writable
// grant may change any of `protected_paths`, what the run writes or a later
// run trusts: what a grant's bind covers of them is kept read-only in place.
// In order: missing command, declaration rules, workspace, cwd, argument
// placeholders (the command itself is never expanded), writable grants, what
// they cover (a missing state directory they would hold is made), enforcer,
// private temp dir, child environment, under bubblewrap the grants' missing
// parents (made last), wrapping (what they cover kept in place), posture.
// Fails with MissingCommand, SandboxViolation, Io or Json; a failure leaves
// nothing on disk but the state directories made and the directories made
// for a grant before making the next one failed.
std::expected<PreparedLocalProcess, ProcessError> prepare_local_process(
    const parser::SkillSource& source, const std::filesystem::path& skill_dir, const base::JsonObject& inputs,
    const base::Environment& env, const base::Environment& command_env,
    const ProtectedPaths& protected_paths, const EnforcerSearch& search = {});

// Prepares the MCP server of an mcp `source` (its `server` command, args and
// cwd, under the source's sandbox) by the same steps, but started exactly as
// declared: its arguments are not expanded, the writable-path templates see
// no inputs, and its environment is the allow-list alone, with no inputs.
// Fails like `prepare_local_process` (MissingCommand without a server).
std::expected<PreparedLocalProcess, ProcessError> prepare_mcp_sandbox(
    const parser::SkillSource& source, const std::filesystem::path& skill_dir, const base::Environment& env,
    const base::Environment& command_env, const ProtectedPaths& protected_paths,
    const EnforcerSearch& search = {});

// Prepares a program started on another's behalf (a thread-outbox
// provider) under `sandbox` by the same steps as an MCP server: `args`
// exactly as given, working directory by the sandbox's cwd policy (the skill
// directory without one). `child_env` then replaces the whole environment,
// so the child sees nothing but what its caller hands it. Fails like
// `prepare_local_process`.
std::expected<PreparedLocalProcess, ProcessError> prepare_provider_process(
    const std::string& program, const std::vector<std::string>& args, const SandboxDecl& sandbox,
    const std::filesystem::path& skill_dir, const base::Environment& env, const base::Environment& command_env,
    const ProtectedPaths& protected_paths, base::Environment::Map child_env,
    const EnforcerSearch& search = {});

}  // namespace zelk::process
