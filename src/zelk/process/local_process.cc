#include "zelk/process/local_process.h"

#include "zelk/base/file_io.h"
#include "zelk/base/temp_files.h"
#include "zelk/process/child_environment.h"
#include "zelk/process/sandbox_paths.h"
#include "zelk/process/sandbox_posture.h"
#include "zelk/process/wait_status_report.h"

namespace zelk::process {

namespace fs = std::filesystem;

PreparedLocalProcess::~PreparedLocalProcess() { remove_cleanup_paths(cleanup_paths); }

ProcessSpawnRequest PreparedLocalProcess::to_spawn_request() {
  ProcessSpawnRequest request;
  request.program = program;
  request.args = args;
  request.cwd = cwd;
  request.env = env;
  request.wait_status_reporter = wait_status_reporter;
  request.cleanup_paths = std::move(cleanup_paths);
  cleanup_paths.clear();
  return request;
}

ChildSpec PreparedLocalProcess::child_spec() const {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  if (!cwd.empty()) spec.cwd = cwd;
  spec.wait_status_reporter = wait_status_reporter;
  return spec;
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

std::expected<PreparedLocalProcess, ProcessError> prepare_command(const CommandPlan& plan,
                                                                  const fs::path& given_skill_dir,
                                                                  const base::Environment& env,
                                                                  const base::Environment& command_env,
                                                                  const std::vector<fs::path>& zelk_state_dirs,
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
  auto writable = resolve_sandbox_writable_paths(sandbox, rendered, *cwd, *workspace, zelk_state_dirs);
  if (!writable) return std::unexpected(writable.error());
  auto enforcer = check_sandbox_enforcement_requirement(sandbox, env, search);
  if (!enforcer) return std::unexpected(enforcer.error());

  PreparedLocalProcess prepared;  // from here on it owns what is created
  base::Environment working = env;
  const fs::path system_temp = base::system_temp_dir(command_env);
  auto private_tmp = create_sandbox_temp_dir(sandbox, *enforcer, system_temp, working, prepared.cleanup_paths);
  if (!private_tmp) return std::unexpected(private_tmp.error());
  auto child_env = plan.inputs != nullptr
                       ? build_child_environment(sandbox, working, system_temp, inputs, prepared.cleanup_paths)
                       : build_sandbox_env_allowlist(sandbox, working);
  if (!child_env) return std::unexpected(child_env.error());

  CommandToWrap command;
  command.program = plan.program;
  command.args = std::move(args);
  command.cwd = *cwd;
  command.skill_dir = skill_dir;
  command.writable_paths = std::move(*writable);
  command.enforcer = *enforcer;
  command.workspace = *workspace;
  command.private_tmp = *private_tmp;
  command.network = sandbox_network_enabled(sandbox);
  command.wait_status_reporter = wait_status_reporter().has_value();
  WrappedCommand wrapped = apply_sandbox_enforcer(command);

  prepared.program = std::move(wrapped.program);
  prepared.args = std::move(wrapped.args);
  prepared.wait_status_reporter = wrapped.wait_status_report;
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
                                                                        const std::vector<fs::path>& zelk_state_dirs,
                                                                        const EnforcerSearch& search) {
  if (!source.command) return std::unexpected(ProcessError::missing_command());
  return prepare_command(CommandPlan{*source.command, source.args, source.cwd, source.sandbox, &inputs}, skill_dir,
                         env, command_env, zelk_state_dirs, search);
}

std::expected<PreparedLocalProcess, ProcessError> prepare_mcp_sandbox(const parser::SkillSource& source,
                                                                      const fs::path& skill_dir,
                                                                      const base::Environment& env,
                                                                      const base::Environment& command_env,
                                                                      const std::vector<fs::path>& zelk_state_dirs,
                                                                      const EnforcerSearch& search) {
  if (!source.server) return std::unexpected(ProcessError::missing_command());
  const parser::SourceServer& server = *source.server;
  return prepare_command(CommandPlan{server.command, server.args, server.cwd, source.sandbox, nullptr}, skill_dir, env,
                         command_env, zelk_state_dirs, search);
}

std::expected<PreparedLocalProcess, ProcessError> prepare_provider_process(
    const std::string& program, const std::vector<std::string>& args, const SandboxDecl& sandbox,
    const fs::path& skill_dir, const base::Environment& env, const base::Environment& command_env,
    const std::vector<fs::path>& zelk_state_dirs, base::Environment::Map child_env, const EnforcerSearch& search) {
  const std::optional<std::string> no_cwd;
  auto prepared = prepare_command(CommandPlan{program, args, no_cwd, sandbox, nullptr}, skill_dir, env, command_env,
                                  zelk_state_dirs, search);
  if (!prepared) return prepared;
  prepared->env = std::move(child_env);
  return prepared;
}

}  // namespace zelk::process
