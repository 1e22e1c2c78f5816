// SKILL.md: the split into YAML frontmatter and Markdown body, the "Quality
// Profile" section, and the skill rule that turns the frontmatter into the
// SkillProfile the rest of the system runs from. The member rules (retry,
// idempotency, allowed tools, execution, inputs, artifact contract) are shared
// with runner manifests and tool manifests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/parser/errors.h"
#include "zelk/parser/skill_source.h"

namespace zelk::parser {

// A SKILL.md split at its frontmatter delimiters.
struct SkillMarkdown {
  std::string raw_frontmatter;   // between the delimiter lines, no trailing line break
  std::string body;              // everything after the closing delimiter line
  base::JsonObject frontmatter;  // the frontmatter as loaded; always a mapping
};

// Splits and loads a SKILL.md text. Fails with InvalidDocument "skill" when
// there is no frontmatter, and with a "skill_frontmatter" error when it does not load as a mapping.
ParseResult<SkillMarkdown> parse_skill_markdown(std::string_view text);

// The "## Quality Profile" section of a Markdown body; content is never empty.
struct QualityProfile {
  std::string heading = "Quality Profile";
  std::string content;
};

// Finds the first "## Quality Profile" section of `body`; never fails.
std::optional<QualityProfile> extract_skill_quality_profile(std::string_view body);

struct RetryPolicy {
  uint64_t max_attempts = 1;  // at least 1
};

// An idempotency block; a block written as an object without `key` has no key.
struct IdempotencyBlock {
  std::optional<std::string> key;
};

struct ArtifactContract {
  std::optional<std::vector<std::string>> emits;
  std::optional<std::map<std::string, std::string>> named_emits;
  std::optional<std::string> wrap_as;
};

enum class ExecutionDisposition { kCompleted, kNeedsAgent, kPolicyDenied, kApprovalRequired, kObserving, kEscalated };
enum class OutcomeState { kPending, kComplete, kExpired };
// "completed", "needs_agent", "policy_denied", "approval_required", "observing", "escalated".
std::string_view execution_disposition_name(ExecutionDisposition disposition);
// "pending", "complete", "expired".
std::string_view outcome_state_name(OutcomeState state);

// One entry of a reference list (surface_refs, evidence_refs).
struct RefEntry {
  std::string type;
  std::string uri;
  std::optional<std::string> label;
};

struct ExecutionOutcome {
  std::optional<std::string> code;
  std::optional<std::string> summary;
  std::optional<std::string> observed_at;
  std::optional<base::JsonObject> data;
};

struct ExecutionInputContext {
  std::optional<uint64_t> max_bytes;  // at least 1
  std::optional<bool> capture;
  std::optional<std::string> source;
  std::optional<base::JsonValue> snapshot;
};

struct ExecutionDeclaration {
  std::optional<ExecutionDisposition> disposition;
  std::optional<OutcomeState> outcome_state;
  std::optional<ExecutionOutcome> outcome;
  std::optional<ExecutionInputContext> input_context;
  std::vector<RefEntry> surface_refs;
  std::vector<RefEntry> evidence_refs;
};

// One declared input of a skill, runner or tool; its name is the map key.
struct InputDeclaration {
  std::string type = "string";
  bool required = false;
  std::optional<std::string> description;
  std::optional<base::JsonValue> default_value;  // a present null default is kept
};

using InputDeclarations = std::map<std::string, InputDeclaration>;

struct SkillProfile {
  std::string name;
  std::optional<std::string> description;
  std::string body;
  SkillSource source;
  InputDeclarations inputs;
  std::optional<base::JsonValue> auth;
  std::optional<base::JsonValue> risk;
  std::optional<base::JsonValue> runtime;
  std::optional<RetryPolicy> retry;
  std::optional<IdempotencyBlock> idempotency;
  std::optional<bool> mutating;
  std::optional<ArtifactContract> artifacts;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<ExecutionDeclaration> execution;
  std::optional<QualityProfile> quality_profile;
  std::optional<base::JsonObject> zelk;
  SkillMarkdown document;  // what the profile was built from
};

// Lenient mode (parser evaluation only) treats a non-object `zelk` member as absent.
enum class SkillValidationMode { kStrict, kLenient };

// Validates the frontmatter of a split SKILL.md; returns the first violation.
FieldResult<SkillProfile> validate_skill_profile(const SkillMarkdown& document, SkillValidationMode mode);

// The member rules shared by skills, runners and tool manifests. `value` is
// nullptr for an absent member; `path` names it in the diagnostics; `label`
// is the document label of the errors ("skill" but in tool manifests).
FieldResult<std::optional<RetryPolicy>> validate_retry_policy(const base::JsonValue* value, const std::string& path,
                                                              std::string_view label = "skill");
FieldResult<std::optional<IdempotencyBlock>> validate_idempotency_key(const base::JsonValue* value,
                                                                      const std::string& path,
                                                                      std::string_view label = "skill");
// The `mutating` flag of a definition object: its own member, else the
// member of its `risk` when that is an object, else the member of `zelk`.
FieldResult<std::optional<bool>> resolve_mutating(const base::JsonObject& definition, const base::JsonObject* zelk,
                                                  const std::string& path, std::string_view label = "skill");

// The three members every definition reads alike and in this order: `retry`
// and `idempotency` (the definition's own, else its `zelk` block's) and
// `mutating`. Paths are the member names after `prefix` ("" or "runners.x.").
struct DefinitionPolicy {
  std::optional<RetryPolicy> retry;
  std::optional<IdempotencyBlock> idempotency;
  std::optional<bool> mutating;
};
FieldResult<DefinitionPolicy> read_definition_policy(const base::JsonObject& definition, const base::JsonObject* zelk,
                                                     const std::string& prefix, std::string_view label = "skill");
FieldResult<std::optional<std::vector<std::string>>> validate_allowed_tools(const base::JsonValue* value,
                                                                            const std::string& path);
FieldResult<std::optional<ExecutionDeclaration>> validate_execution_block(const base::JsonValue* value,
                                                                          const std::string& path);
FieldResult<std::optional<ArtifactContract>> validate_skill_artifact_contract(const base::JsonValue* value,
                                                                              const std::string& path);
// Validates one input under "inputs.<name>".
FieldResult<InputDeclaration> validate_input_declaration(const std::string& name, const base::JsonValue& value,
                                                         std::string_view label = "skill");
// Validates every member of an `inputs` object, in name order; nullptr gives no inputs.
FieldResult<InputDeclarations> collect_input_declarations(const base::JsonObject* inputs,
                                                          std::string_view label = "skill");
// Reads a reference list at `path`; absent or null gives an empty list.
FieldResult<std::vector<RefEntry>> validate_ref_list(const base::JsonValue* value, const std::string& path);

// Where an installed skill came from; carried through the install check unchanged.
struct SkillInstallOrigin {
  std::string source;
  std::string source_label;
  std::string ref;
  std::optional<std::string> skill_id;
  std::optional<std::string> version;
  std::optional<std::string> digest;
  std::optional<std::string> profile_digest;
  std::optional<std::vector<std::string>> runner_names;
  std::optional<std::string> trust_tier;
};

struct ValidatedSkillInstall {
  SkillProfile skill;
  SkillInstallOrigin origin;
  std::string markdown;
};

// Either error of the install check; message() is the text of what it holds.
struct SkillInstallError {
  std::variant<ParserError, FieldError> error;
  std::string message() const;
};

// Splits and validates (strictly) a SKILL.md being installed.
std::expected<ValidatedSkillInstall, SkillInstallError> validate_skill_install(std::string_view markdown,
                                                                               SkillInstallOrigin origin);

}  // namespace zelk::parser
