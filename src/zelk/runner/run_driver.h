// The run driver: executes one skill package from a request to its result
// document. It prepares everything (signing context, skill directory, X.yaml
// profile, runner, child environment, credentials) before the first side
// effect, then hands the run to the path of the selected runner's kind.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/base/definition_opener.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/process/credentials.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/effect_family.h"

namespace zelk::adapters {
struct ManagedAgentContext;
}  // namespace zelk::adapters

namespace zelk::receipt {
class RunStore;
}  // namespace zelk::receipt

namespace zelk::runner {

// What the caller asks to run.
struct SkillRunRequest {
  std::string skill_path;                  // a skill package directory or its SKILL.md
  // The directory a checkpoint and what the run says name its skill by: a
  // registry version's install, wherever it runs from (its private copy's
  // path is gone with the run). None: the skill's own directory.
  std::optional<std::filesystem::path> named_dir;
  // X.yaml as already read and checked (a registry version's): the run takes
  // these bytes and never reads the skill directory's X.yaml again.
  std::optional<std::string> runner_manifest;
  std::filesystem::path cwd;               // the run's working directory
  std::optional<std::string> receipt_dir;  // --receipt-dir
  std::optional<std::string> run_id;       // --run-id
  std::optional<std::string> answers;      // --answers (path of an answers file)
  // --credential with --secret-env: a secret delivered to the run's children
  // through one environment variable. Cli-tool runners refuse it.
  std::optional<process::LocalCredentialProvision> local_credential;
  base::JsonObject inputs;                 // input name -> value, in key order
  base::Environment env;                   // the command's environment snapshot
};

// How to run it.
struct SkillRunOptions {
  std::optional<base::JsonObject> answers;  // request id -> answer, given in advance
  // A harness case: a run that can never be continued. A graph run starts
  // fresh whatever checkpoint lies under its run id, and writes none, so it
  // neither waits on nor replaces a run that another invocation continues;
  // its state still meets every check of a written checkpoint, so it fails
  // where the same run would.
  bool harness_case = false;
  std::optional<std::string> runner;        // --runner
  // Receives the run's warnings (shown as "warning: {}"), such as a receipt
  // index that could not be brought up to date; unset: they are dropped.
  std::function<void(const std::string&)> warn;
  // The effect families graph runs consult; none: no family.
  const EffectFamilyRegistry* effect_families = nullptr;
  // Tests point the managed agent at a loopback model server; the program
  // never sets it, so the key only ever goes to the provider's endpoint.
  std::function<void(adapters::ManagedAgentContext&)> managed_agent_seam;
};

using SkillRunResult = std::expected<base::JsonValue, adapters::SkillRunError>;

// What the run driver has prepared when it hands a run to the path of its
// runner's kind, all borrowed.
struct PreparedRun {
  const SkillRunRequest& request;
  const SkillRunOptions& options;
  const ChildRunContext& context;
  const receipt::ReceiptPaths& store;  // where the run stores its receipts and checkpoints
  // That store as the run opens it, once: every receipt, commit and
  // checkpoint of the run is written below the one directory.
  const receipt::RunStore& receipt_store;
  const receipt::ConfiguredReceiptSigner& signer;
  const parser::RunnerManifest& manifest;
  const std::string& runner_name;
  const parser::RunnerDefinition& runner;
};

// The directories a run writes, resolved once from its environment, working
// directory and --receipt-dir: its receipt directory (with the checkpoints
// in its runs directory) and the project's .zelk.
receipt::ReceiptPaths resolve_run_store(const SkillRunRequest& request, const ChildRunContext& context);

// Runs the skill and returns its "zelk.skill_run.v1" document. Refusals before
// the run starts leave no receipt, temporary file or process behind.
SkillRunResult run_skill(const SkillRunRequest& request, const SkillRunOptions& options);

// The skill directory named by a package directory or a path ending in
// SKILL.md (a bare "SKILL.md" gives the empty path: the current directory).
std::expected<std::filesystem::path, adapters::SkillRunError> resolve_skill_path(const std::string& skill_path);

// How a skill's loaders read its X.yaml and SKILL.md: parts of the
// definition's own directory, which a later run trusts.
inline constexpr base::DefinitionRead kSkillDefinition{base::Naming::kLoaderPart, base::Trust::kFile,
                                                       "skill definition"};

// Reads and validates `X.yaml` in the skill directory: Io "reading {path}",
// ParseGraph or ValidateGraph.
std::expected<parser::RunnerManifest, adapters::RuntimeError> load_skill_run_profile(const std::filesystem::path& skill_dir);
// The same for X.yaml's bytes already read: ParseGraph or ValidateGraph.
std::expected<parser::RunnerManifest, adapters::RuntimeError> parse_skill_run_profile(std::string_view text);

// The runner named `runner`, else the one default runner, else the only runner.
// The pair holds the runner's name and a pointer into `manifest`.
std::expected<std::pair<std::string, const parser::RunnerDefinition*>, adapters::SkillRunError> select_profile_runner(
    const parser::RunnerManifest& manifest, const std::optional<std::string>& runner);

}  // namespace zelk::runner
