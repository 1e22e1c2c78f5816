#include "zelk/process/local_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "zelk/base/directory_listing.h"
#include "zelk/base/file_io.h"
#include "zelk/base/temp_files.h"
#include "zelk/process/child_environment.h"
#include "zelk/process/sandbox_paths.h"
#include "zelk/process/sandbox_posture.h"
#include "zelk/process/sandbox_seccomp.h"
#include "zelk/process/sealed_memory_file.h"
#include "zelk/process/supervisor.h"

namespace zelk::process {

namespace fs = std::filesystem;

PreparedLocalProcess::~PreparedLocalProcess() { (void)remove_cleanup(); }

std::vector<std::string> PreparedLocalProcess::remove_cleanup() {
  std::vector<std::string> errors;
  for (base::HeldTempDir& dir : cleanup_dirs) {
    if (auto removed = base::remove_held_temp_dir(dir); !removed) {
      errors.push_back(fmt::format("{}: {}", dir.path.string(), base::os_error_text(removed.error())));
    }
  }
  cleanup_dirs.clear();
  return errors;
}

ChildSpec PreparedLocalProcess::child_spec() const {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  if (!cwd.empty()) spec.cwd = cwd;
  spec.wait_status_reporter = wait_status_reporter;
  // The filter is a pipe read once: a sandbox that read it and did not
  // start the command is run again only unconfined, without it.
  for (const UniqueFd& fd : descriptors) spec.more_descriptors.push_back(fd.get());
  return spec;
}

std::expected<void, ProcessError> PreparedLocalProcess::fall_back_from_unproven_sandbox() {
  std::expected<UnconfinedCommand, ProcessError> fallback = std::move(unproven).value();
  unproven.reset();
  sandbox_command.reset();
  if (!fallback) return std::unexpected(fallback.error());
  program = std::move(fallback->program);
  args = std::move(fallback->args);
  metadata = std::move(fallback->metadata);
  wait_status_reporter = false;
  descriptors.clear();
  command_at.reset();
  return {};
}

namespace {

// `opened` in the order the wrapping hands them over; those it does not
// take are closed.
std::vector<UniqueFd> in_handed_order(std::vector<UniqueFd> opened, const std::vector<int>& handed) {
  std::vector<UniqueFd> ordered;
  for (int fd : handed) {
    auto owned = std::find_if(opened.begin(), opened.end(), [&](const UniqueFd& o) { return o.get() == fd; });
    ordered.push_back(std::move(*owned));
  }
  return ordered;
}

// A sandbox whose bubblewrap binds what is kept itself must fit the
// arguments bubblewrap takes: its own name, its arguments, and the
// command's resource limits, which go in front of the command.
std::expected<void, ProcessError> check_bubblewrap_arguments(const CommandToWrap& command,
                                                             const WrappedCommand& wrapped, KeptByBubblewrap why) {
  const std::size_t count = 1 + wrapped.args.size() + resource_limit_prefix(current_resource_limits()).size();
  if (count <= kBubblewrapArgumentLimit) return {};
  return std::unexpected(ProcessError::sandbox_violation(kept_binds_past_bubblewrap(
      command.enforcer->command, command.fixed_binds.size() + command.readonly_over_binds.size(), why)));
}

}  // namespace

void PreparedLocalProcess::wrap_again(CommandToWrap command) {
  WrappedCommand wrapped = apply_sandbox_enforcer(command);
  program = std::move(wrapped.program);
  args = std::move(wrapped.args);
  descriptors = in_handed_order(std::move(descriptors), wrapped.descriptors);
  command_at = wrapped.command_at;
  wait_status_reporter = wrapped.wait_status_report;
  if (wait_status_reporter) {
    sandbox_command = std::move(command);
  } else {
    sandbox_command.reset();
    unproven.reset();
  }
}

std::expected<bool, ProcessError> PreparedLocalProcess::keep_with_bubblewrap_if_withheld(int wait_status) {
  if (!sandbox_command || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != ZELK_CANNOT_KEEP_STATUS) return false;
  if (!supervisor_keeps_binds(*sandbox_command)) return false;
  CommandToWrap command = *sandbox_command;
  command.bubblewrap_keeps = true;
  // The system-call filter is a pipe, which the sandbox that did not start
  // has read: the new one gets a filter of its own.
  if (command.socket_filter_fd >= 0) {
    auto filter = open_unix_socket_filter();
    if (!filter) return std::unexpected(filter.error());
    if (!*filter) return false;
    const auto old = std::find_if(descriptors.begin(), descriptors.end(),
                                  [&](const UniqueFd& fd) { return fd.get() == command.socket_filter_fd; });
    if (old == descriptors.end()) return false;
    *old = std::move(**filter);
    command.socket_filter_fd = old->get();
  }
  if (auto fits = check_bubblewrap_arguments(command, apply_sandbox_enforcer(command), KeptByBubblewrap::kWithheld);
      !fits) {
    return std::unexpected(fits.error());
  }
  wrap_again(std::move(command));
  return true;
}

std::expected<void, ProcessError> PreparedLocalProcess::settle_unstarted_sandbox(int wait_status,
                                                                                  std::string_view said) {
  auto kept = keep_with_bubblewrap_if_withheld(wait_status);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return {};
  if (sandbox_command && probe_bubblewrap(sandbox_command->enforcer->command)) {
    return std::unexpected(
        ProcessError::sandbox_violation(bubblewrap_setup_failure(sandbox_command->enforcer->command, wait_status, said)));
  }
  return fall_back_from_unproven_sandbox();
}

std::expected<bool, ProcessError> PreparedLocalProcess::fall_back_if_supervisor_refused() {
  if (!wait_status_reporter || !sandbox_command) return false;
  const std::expected<std::optional<int>, int> supervisor = supervisor_program();
  // Still there, or kept away by a passing shortage: the failure was the start's.
  if (!supervisor || *supervisor) return false;
  CommandToWrap command = std::move(*sandbox_command);
  sandbox_command.reset();
  if (!probe_bubblewrap(command.enforcer->command)) {
    if (auto fallen_back = fall_back_from_unproven_sandbox(); !fallen_back) return std::unexpected(fallen_back.error());
    return true;
  }
  // The same sandbox and descriptors, with the command bubblewrap's own child.
  command.wait_status_reporter = false;
  wrap_again(std::move(command));
  return true;
}

std::expected<CapturedProcessOutput, ProcessError> run_prepared_process(PreparedLocalProcess& prepared,
                                                                        ProcessSpawnRequest request) {
  auto spawn = [&](ProcessSpawnRequest r) {
    ChildSpec spec = prepared.child_spec();
    r.program = std::move(spec.program);
    r.args = std::move(spec.args);
    r.env = std::move(spec.env);
    r.cwd = std::move(spec.cwd);
    r.wait_status_reporter = spec.wait_status_reporter;
    r.sandbox_self_check = prepared.unproven.has_value();
    r.more_descriptors = std::move(spec.more_descriptors);
    if (r.resource_limits && prepared.command_at) {
      const std::vector<std::string> limits = resource_limit_prefix(current_resource_limits());
      r.args.insert(r.args.begin() + static_cast<std::ptrdiff_t>(*prepared.command_at), limits.begin(), limits.end());
      r.resource_limits = false;
    }
    return spawn_and_capture_process(std::move(r));
  };
  // The paths stay with `prepared` until the last run is over.
  request.cleanup_paths.clear();
  std::optional<ProcessSpawnRequest> again;
  if (prepared.wait_status_reporter) again = request;
  auto captured = spawn(std::move(request));
  if (!captured && again) {
    auto changed = prepared.fall_back_if_supervisor_refused();
    if (!changed) return std::unexpected(changed.error());
    if (*changed) captured = spawn(*again);
  }
  // A sandbox that did not start the command is set up once more where
  // bubblewrap can bind what the supervisor could not, else settled by the
  // enforcement rules, which start it at most once more (unconfined).
  while (captured && captured->sandbox_refused) {
    if (auto settled = prepared.settle_unstarted_sandbox(captured->wait_status, captured->stderr_stream.bytes);
        !settled) {
      return std::unexpected(settled.error());
    }
    captured = spawn(*again);
  }
  if (!captured) return captured;
  captured->cleanup_errors = prepared.remove_cleanup();
  return captured;
}

namespace {

// "." and a bare SKILL.md name the directory zelk runs in and reduce to an
// empty path, which no child can be started in (nor bubblewrap bind): such a
// skill directory is taken as the current directory itself.
fs::path spawnable_skill_dir(const fs::path& skill_dir) {
  if (!base::normalize_path_lexically(skill_dir).empty()) return skill_dir;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? skill_dir : current;
}

// The command a preparation starts from. A local command gets the run's
// inputs: placeholders in its arguments and writable paths, and the inputs in
// its environment. An MCP server (no `inputs`) is started exactly as declared.
struct CommandPlan {
  const std::string& program;
  const std::vector<std::string>& args;
  const std::optional<std::string>& cwd;
  const SandboxDecl& sandbox;
  const base::JsonObject* inputs;
};

// How many descriptors this process has open now: those /proc lists, less
// the one listing them; 0 where /proc cannot be read.
std::size_t open_descriptor_count() {
  auto listing = base::DirectoryListing::open("/proc/self/fd");  // path access: counting this process's descriptors
  if (!listing) return 0;
  std::size_t count = 0;
  while (true) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    ++count;
  }
  return count > 0 ? count - 1 : 0;
}

std::expected<PreparedLocalProcess, ProcessError> prepare_command(const CommandPlan& plan,
                                                                  const fs::path& given_skill_dir,
                                                                  const base::Environment& env,
                                                                  const base::Environment& command_env,
                                                                  const ProtectedPaths& protected_paths,
                                                                  const EnforcerSearch& search) {
  const fs::path skill_dir = spawnable_skill_dir(given_skill_dir);
  const SandboxDecl& sandbox = plan.sandbox;
  if (auto ok = validate_sandbox_profile_declaration(sandbox); !ok) return std::unexpected(ok.error());
  auto workspace = resolve_sandbox_base_dir(env);
  if (!workspace) return std::unexpected(workspace.error());
  auto cwd = resolve_sandbox_cwd(plan.cwd, sandbox, skill_dir, *workspace);
  if (!cwd) return std::unexpected(cwd.error());
  const base::JsonObject no_inputs;
  const base::JsonObject& inputs = plan.inputs != nullptr ? *plan.inputs : no_inputs;
  std::vector<std::string> args;
  args.reserve(plan.args.size());
  for (const std::string& arg : plan.args) {
    args.push_back(plan.inputs != nullptr ? expand_placeholders(arg, inputs, env) : arg);
  }
  std::vector<std::string> rendered = render_sandbox_writable_paths(sandbox, inputs, env);
  auto writable = resolve_sandbox_writable_paths(sandbox, rendered, *cwd, *workspace, protected_paths.state_dirs);
  if (!writable) return std::unexpected(writable.error());
  // One descriptor per path kept in place: as many as the system allows.
  if (sandbox) raise_open_file_limit();
  auto definitions = open_covered_definitions(protected_paths, *writable);
  if (!definitions) return std::unexpected(definitions.error());
  // Each path kept in place is handed over as a descriptor, as are the
  // grants, the private directory, the socket filter and the plan.
  if (const std::size_t kept = definitions->fixed_dirs.size() + definitions->readonly_paths.size(); kept > 0) {
    const std::size_t handed = kept + writable->size() + 3;
    if (auto room = check_descriptor_room(kept, handed, open_descriptor_count(), definitions->held); !room) {
      return std::unexpected(room.error());
    }
  }
  // With the supervisor in the sandbox, bubblewrap proves itself there, in
  // the command's own sandbox, rather than in probe runs first.
  const std::expected<std::optional<int>, int> program = supervisor_program();
  if (!program) return std::unexpected(ProcessError::io("starting command supervisor", IoFailure::from_os(program.error())));
  const std::optional<int> reporter = *program;
  auto enforcer = check_sandbox_enforcement_requirement(sandbox, env, search, reporter.has_value());
  if (!enforcer) return std::unexpected(enforcer.error());
  if (*enforcer && (*enforcer)->kind == SandboxEnforcer::Kind::kSandboxExec) {
    // A seatbelt profile cannot keep a directory from being renamed.
    for (const auto* list : {&definitions->fixed_dirs, &definitions->readonly_paths}) {
      if (list->empty()) continue;
      return std::unexpected(ProcessError::sandbox_violation(fmt::format(
          "sandbox-exec cannot keep protected path '{}' in place under a workspace-write grant; grant a path "
          "that does not cover it",
          display_path(list->front().path))));
    }
  }
  const bool network = sandbox_network_enabled(sandbox);
  auto is_bubblewrap = [&] { return *enforcer && (*enforcer)->kind == SandboxEnforcer::Kind::kBubblewrap; };
  std::optional<UniqueFd> socket_filter;
  if (is_bubblewrap() && !network) {
    auto filter = open_unix_socket_filter();
    if (!filter) return std::unexpected(filter.error());
    if (*filter) {
      socket_filter = std::move(**filter);
    } else {
      // Without a filter for this machine nothing keeps the command from
      // the host's sockets: bubblewrap cannot enforce the declaration.
      auto unavailable = enforcement_unavailable(*sandbox, env);
      if (!unavailable) return std::unexpected(unavailable.error());
      *enforcer = std::move(*unavailable);
    }
  }

  PreparedLocalProcess prepared;  // from here on it owns what is created
  base::Environment working = env;
  const fs::path system_temp = base::system_temp_dir(command_env);
  auto private_tmp = create_sandbox_temp_dir(sandbox, *enforcer, system_temp, working, prepared.cleanup_dirs);
  if (!private_tmp) return std::unexpected(private_tmp.error());
  // The private directory is reached only through the descriptor its maker
  // holds it by: TMPDIR may be another user's, who can rename it and put a
  // link at its name.
  std::optional<PrivateDirAt> private_dir;
  if (*private_tmp) private_dir = PrivateDirAt{**private_tmp, prepared.cleanup_dirs.back().fd()};
  auto child_env = plan.inputs != nullptr
                       ? build_child_environment(sandbox, working, system_temp, inputs, prepared.cleanup_dirs, private_dir)
                       : build_sandbox_env_allowlist(sandbox, working);
  if (!child_env) return std::unexpected(child_env.error());

  CommandToWrap command;
  command.program = plan.program;
  command.args = args;
  command.cwd = *cwd;
  command.skill_dir = skill_dir;
  command.enforcer = *enforcer;
  command.workspace = *workspace;
  command.private_tmp = *private_tmp;
  command.network = network;
  command.wait_status_reporter = reporter.has_value();
  command.caller_uid = ::getuid();
  command.caller_gid = ::getgid();
  // A set-user-ID bubblewrap leaves the supervisor no capability to keep
  // binds with: it binds them itself, as many as its arguments hold.
  command.bubblewrap_keeps = is_bubblewrap() && bubblewrap_runs_set_user_id((*enforcer)->command);
  // What the sandbox is handed, owned here until the wrapping says which it takes.
  std::vector<UniqueFd> opened;
  if (is_bubblewrap() && private_dir) {
    UniqueFd tmp(::fcntl(private_dir->fd, F_DUPFD_CLOEXEC, 0));
    if (!tmp.valid()) return std::unexpected(ProcessError::io("creating sandbox private temp dir", IoFailure::from_os(errno)));
    command.writable_binds.push_back(OpenedBind{tmp.get(), **private_tmp});
    opened.push_back(std::move(tmp));
  }
  if (is_bubblewrap()) {
    // The grants' missing parents are made just before the sandbox starts.
    if (auto made = make_writable_grant_sources(*writable); !made) return std::unexpected(made.error());
    for (auto [list, binds] : {std::pair{&definitions->fixed_dirs, &command.fixed_binds},
                               std::pair{&definitions->readonly_paths, &command.readonly_over_binds}}) {
      for (OpenedDefinition& kept : *list) {
        binds->push_back(OpenedBind{kept.opened.get(), kept.path});
        opened.push_back(std::move(kept.opened));
      }
    }
  }
  for (WritableGrant& grant : *writable) {
    command.writable_paths.push_back(grant.path);
    command.writable_binds.push_back(OpenedBind{grant.opened.get(), grant.source});
    opened.push_back(std::move(grant.opened));
  }
  if (socket_filter) {
    command.socket_filter_fd = socket_filter->get();
    opened.push_back(std::move(*socket_filter));
  }
  WrappedCommand wrapped = apply_sandbox_enforcer(command);
  if (command.bubblewrap_keeps) {
    if (auto fits = check_bubblewrap_arguments(command, wrapped, KeptByBubblewrap::kSetUserId); !fits) {
      return std::unexpected(fits.error());
    }
  }

  prepared.program = std::move(wrapped.program);
  prepared.args = std::move(wrapped.args);
  prepared.descriptors = in_handed_order(std::move(opened), wrapped.descriptors);
  if (!wrapped.kept_plan.empty()) {
    auto plan = make_sealed_memory_file("zelk-kept-binds", wrapped.kept_plan, false);
    if (!plan) return std::unexpected(ProcessError::io("handing over what the sandbox keeps", IoFailure::from_os(plan.error())));
    prepared.descriptors.push_back(std::move(*plan));
  }
  prepared.wait_status_reporter = wrapped.wait_status_report;
  prepared.command_at = wrapped.command_at;
  if (wrapped.wait_status_report) {
    prepared.sandbox_command = std::move(command);
    // Should the sandbox not prove itself, the rules a failed probe leads to.
    auto unavailable = enforcement_unavailable(*sandbox, env);
    if (unavailable) {
      prepared.unproven.emplace(UnconfinedCommand{
          plan.program, std::move(args), describe_sandbox_posture(sandbox, rendered, *unavailable, private_tmp->has_value())});
    } else {
      prepared.unproven.emplace(std::unexpect, unavailable.error());
    }
  }
  prepared.cwd = cwd->string();
  prepared.env = std::move(*child_env);
  prepared.metadata = describe_sandbox_posture(sandbox, rendered, *enforcer, private_tmp->has_value());
  return prepared;
}

}  // namespace

std::expected<PreparedLocalProcess, ProcessError> prepare_local_process(const parser::SkillSource& source,
                                                                        const fs::path& skill_dir,
                                                                        const base::JsonObject& inputs,
                                                                        const base::Environment& env,
                                                                        const base::Environment& command_env,
                                                                        const ProtectedPaths& protected_paths,
                                                                        const EnforcerSearch& search) {
  if (!source.command) return std::unexpected(ProcessError::missing_command());
  return prepare_command(CommandPlan{*source.command, source.args, source.cwd, source.sandbox, &inputs}, skill_dir,
                         env, command_env, protected_paths, search);
}

std::expected<PreparedLocalProcess, ProcessError> prepare_mcp_sandbox(const parser::SkillSource& source,
                                                                      const fs::path& skill_dir,
                                                                      const base::Environment& env,
                                                                      const base::Environment& command_env,
                                                                      const ProtectedPaths& protected_paths,
                                                                      const EnforcerSearch& search) {
  if (!source.server) return std::unexpected(ProcessError::missing_command());
  const parser::SourceServer& server = *source.server;
  return prepare_command(CommandPlan{server.command, server.args, server.cwd, source.sandbox, nullptr}, skill_dir, env,
                         command_env, protected_paths, search);
}

std::expected<PreparedLocalProcess, ProcessError> prepare_provider_process(
    const std::string& program, const std::vector<std::string>& args, const SandboxDecl& sandbox,
    const fs::path& skill_dir, const base::Environment& env, const base::Environment& command_env,
    const ProtectedPaths& protected_paths, base::Environment::Map child_env, const EnforcerSearch& search) {
  const std::optional<std::string> no_cwd;
  auto prepared = prepare_command(CommandPlan{program, args, no_cwd, sandbox, nullptr}, skill_dir, env, command_env,
                                  protected_paths, search);
  if (!prepared) return prepared;
  prepared->env = std::move(child_env);
  return prepared;
}

}  // namespace zelk::process
