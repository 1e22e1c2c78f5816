// Runner manifests: a skill package's X.yaml, naming the runners that can
// execute the skill, with optional harness cases, catalog listing and skill
// name. load_runner_manifest_yaml reads the text; validate_runner_manifest
// checks it into the RunnerManifest the run driver selects runners from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/parser/errors.h"
#include "zelk/parser/skill_document.h"
#include "zelk/parser/skill_source.h"

namespace zelk::parser {

struct RunnerManifestDocument {
  std::string text;             // the YAML text exactly as passed in
  base::JsonObject document;    // the parsed manifest
};

enum class PostRunReflect { kAuto, kAlways, kNever };
// "auto", "always", "never".
std::string_view post_run_reflect_name(PostRunReflect policy);

struct RunnerDefinition {
  SkillSource source;  // the runner's `source` block, or the runner mapping itself
  std::optional<base::JsonObject> zelk;
  PostRunReflect post_run_reflect = PostRunReflect::kNever;
  std::optional<base::JsonValue> risk;
  std::optional<RetryPolicy> retry;
  std::optional<IdempotencyBlock> idempotency;
  std::optional<bool> mutating;
  std::optional<ArtifactContract> artifacts;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<ExecutionDeclaration> execution;
  bool is_default = false;  // the member `default`
  InputDeclarations inputs;
  std::optional<base::JsonValue> auth;
  std::optional<base::JsonValue> runtime;
  base::JsonObject raw;  // the runner declaration as written
};

struct HarnessReceiptExpectation {
  std::optional<std::string> kind;    // only "receipt"
  std::optional<std::string> status;  // "sealed" or "failure"
  std::optional<std::string> skill_name;
  std::optional<std::string> source_type;
  std::optional<std::string> graph_name;
  std::optional<std::string> owner;
};

struct HarnessCaseExpectation {
  std::optional<std::string> status;  // sealed, failure, needs_agent, policy_denied, escalated
  std::optional<HarnessReceiptExpectation> receipt;
  std::optional<std::vector<std::string>> steps;
};

struct HarnessCase {
  std::string name;
  std::optional<std::string> runner;
  std::optional<base::JsonObject> inputs;
  std::map<std::string, std::string> env;
  std::optional<base::JsonObject> answers;  // caller.answers
  std::map<std::string, bool> approvals;    // caller.approvals
  HarnessCaseExpectation expect;
};

enum class CatalogKind { kSkill, kGraph };
enum class CatalogAudience { kPublic, kBuilder, kOperator };
enum class CatalogVisibility { kPublic, kInternal };
enum class CatalogRole { kCanonical, kBranded, kContext, kGraphStage, kRuntimePath, kHarnessFixture };
std::string_view catalog_kind_name(CatalogKind kind);
std::string_view catalog_audience_name(CatalogAudience audience);
std::string_view catalog_visibility_name(CatalogVisibility visibility);
std::string_view catalog_role_name(CatalogRole role);

struct RunnerCatalog {
  CatalogKind kind = CatalogKind::kSkill;
  CatalogAudience audience = CatalogAudience::kPublic;
  CatalogVisibility visibility = CatalogVisibility::kPublic;
  CatalogRole role = CatalogRole::kCanonical;
  std::optional<std::string> canonical_skill;
  std::optional<std::string> provider;
  std::optional<std::string> runtime_path;
  std::vector<std::string> part_of;
};

struct RunnerManifest {
  RunnerManifestDocument manifest_document;
  std::optional<std::string> skill;
  std::optional<RunnerCatalog> catalog;
  std::optional<std::vector<HarnessCase>> harness_cases;  // present exactly when `harness` is
  std::map<std::string, RunnerDefinition> runners;        // by runner name
};

// Pre-scans and reads an X.yaml text under the label "runner_manifest".
ParseResult<RunnerManifestDocument> load_runner_manifest_yaml(std::string_view text);

// Validates a loaded manifest; returns the first violation.
FieldResult<RunnerManifest> validate_runner_manifest(RunnerManifestDocument document);

// The post-run reflect policy of a `zelk` block (nullptr: none) whose path is `prefix`.
FieldResult<PostRunReflect> resolve_post_run_reflect_policy(const base::JsonObject* zelk, const std::string& prefix);

}  // namespace zelk::parser
