#include "zelk/runner/run_driver.h"

#include <system_error>

#include <fmt/format.h>

#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/base/atomic_file.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/agent_run.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/cli_tool_run.h"
#include "zelk/runner/graph_run.h"
#include "zelk/runner/run_protection.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

// X.yaml profiles are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxProfileBytes = 16u << 20;

using base::directory_exists;

// The kinds a skill run executes as its own runner: graphs, agents and a
// local command. http, mcp and the other adapter kinds run only as steps of
// a graph, where the graph's receipt seals them.
bool runs_natively(parser::SourceKind kind) {
  switch (kind) {
    case parser::SourceKind::kCliTool:
    case parser::SourceKind::kAgent:
    case parser::SourceKind::kAgentTask:
    case parser::SourceKind::kGraph: return true;
    default: return false;
  }
}

}  // namespace

std::expected<fs::path, adapters::SkillRunError> resolve_skill_path(const std::string& skill_path) {
  const fs::path path(skill_path);
  // path access: the skill directory the user named, or an install verified and opened before
  if (directory_exists(path)) return path;
  // A name ending in SKILL.md always has a parent ("" for a bare SKILL.md).
  if (path.filename() == "SKILL.md") return path.parent_path();
  return std::unexpected(adapters::SkillRunError::failed(fmt::format(
      "Skill references must point to a skill package directory or SKILL.md. Flat markdown files are not "
      "supported: {}",
      skill_path)));
}

std::expected<parser::RunnerManifest, adapters::RuntimeError> load_skill_run_profile(const fs::path& skill_dir) {
  const fs::path profile = skill_dir / "X.yaml";
  // A registry version's checked bytes come in the request, never from here.
  auto text = base::read_definition(profile, kMaxProfileBytes, kSkillDefinition);
  if (!text) {
    return std::unexpected(
        adapters::RuntimeError::io(fmt::format("reading {}", profile.string()), base::os_error_text(text.error())));
  }
  return parse_skill_run_profile(*text);
}

std::expected<parser::RunnerManifest, adapters::RuntimeError> parse_skill_run_profile(std::string_view text) {
  auto document = parser::load_runner_manifest_yaml(text);
  if (!document) return std::unexpected(adapters::RuntimeError::parse_graph(document.error().message()));
  auto manifest = parser::validate_runner_manifest(std::move(*document));
  if (!manifest) return std::unexpected(adapters::RuntimeError::validate_graph(manifest.error().message()));
  return std::move(*manifest);
}

std::expected<std::pair<std::string, const parser::RunnerDefinition*>, adapters::SkillRunError> select_profile_runner(
    const parser::RunnerManifest& manifest, const std::optional<std::string>& runner) {
  if (runner) {
    auto it = manifest.runners.find(*runner);
    if (it == manifest.runners.end()) {
      return std::unexpected(
          adapters::SkillRunError::failed(fmt::format("runner {} is not declared in the manifest", *runner)));
    }
    return std::pair{it->first, &it->second};
  }
  const std::pair<const std::string, parser::RunnerDefinition>* chosen = nullptr;
  for (const auto& entry : manifest.runners) {
    if (!entry.second.is_default) continue;
    if (chosen != nullptr) {
      return std::unexpected(adapters::SkillRunError::failed("runner manifest declares multiple default runners"));
    }
    chosen = &entry;
  }
  if (chosen == nullptr && manifest.runners.size() == 1) chosen = &*manifest.runners.begin();
  if (chosen == nullptr) return std::unexpected(adapters::SkillRunError::failed("runner manifest has no default runner"));
  return std::pair{chosen->first, &chosen->second};
}

receipt::ReceiptPaths resolve_run_store(const SkillRunRequest& request, const ChildRunContext& context) {
  return receipt::resolve_receipt_paths({&context.env, context.cwd.string(), request.receipt_dir, std::nullopt});
}

SkillRunResult run_skill(const SkillRunRequest& request, const SkillRunOptions& options) {
  // Signing comes first: without it nothing of the skill is even looked at.
  // Loading also strips the signing variables from the copy and from the
  // process environment, so nothing started later can see the seed.
  base::Environment env = request.env;
  auto signer = receipt::take_receipt_signer(env);
  if (!signer) return std::unexpected(adapters::SkillRunError::failed(signer.error().message()));
  ChildRunContext child_context{request.cwd, std::move(env)};
  const receipt::ReceiptPaths store = resolve_run_store(request, child_context);
  const receipt::RunStore receipt_store(store.receipt_dir);

  auto skill_dir = resolve_skill_path(request.skill_path);
  if (!skill_dir) return std::unexpected(skill_dir.error());
  auto manifest =
      request.runner_manifest ? parse_skill_run_profile(*request.runner_manifest) : load_skill_run_profile(*skill_dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto selected = select_profile_runner(*manifest, options.runner);
  if (!selected) return std::unexpected(selected.error());
  const auto& [runner_name, runner] = *selected;

  base::Environment child_env = build_skill_child_environment(child_context, *skill_dir, request.env);

  const parser::SourceKind kind = runner->source.type;
  if (kind == parser::SourceKind::kCliTool && request.local_credential) {
    return std::unexpected(
        adapters::SkillRunError::failed("local credential process-env delivery is not supported for cli-tool runners"));
  }
  if (!runs_natively(kind)) {
    return std::unexpected(adapters::SkillRunError::failed(fmt::format(
        "zelk skill native execution only supports agent, agent-task, graph, and cli-tool runners, got {}",
        parser::source_kind_name(kind))));
  }

  // Resolved with the child environment, after the kind checks: a cli-tool
  // runner with a local provision never gets this far. A graph run resolves
  // its own once its run id is in the environment.
  auto credential = process::resolve_run_credentials(child_env, request.local_credential);
  if (!credential) return std::unexpected(adapters::SkillRunError::failed(std::move(credential.error())));

  if (kind == parser::SourceKind::kGraph) {
    return run_graph_skill(
        PreparedRun{request, options, child_context, store, receipt_store, *signer, *manifest, runner_name, *runner});
  }
  adapters::AdapterRequest invocation;
  invocation.source = runner->source;
  invocation.name = runner_name;
  invocation.skill_dir = *skill_dir;
  invocation.inputs = request.inputs;
  invocation.env = std::move(child_env);
  // The snapshot without its signing variables: the seed goes no further than the signer.
  invocation.command_env = child_context.env;
  invocation.protected_paths = protect_step_run(invocation, store, request.receipt_dir);
  invocation.credential = std::move(*credential);

  const PreparedRun prepared{request,      options,    child_context, store, receipt_store, *signer,
                             *manifest,    runner_name, *runner};
  if (kind == parser::SourceKind::kAgent || kind == parser::SourceKind::kAgentTask) {
    return run_agent_skill_step(prepared, std::move(invocation));
  }
  return run_cli_tool_skill(prepared, std::move(invocation));
}

}  // namespace zelk::runner
