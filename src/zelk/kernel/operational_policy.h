// Operational policy documents ("zelk.operational_policy.v1"): where automated
// repository work may come from, which runners may do it, who owns it, which
// repositories it targets and what it may do on its own. The reader settles
// shape only (unknown, repeated and missing members, words, empty texts); what
// the values mean is judged by operational_policy_lint.h.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"
#include "zelk/base/text_values.h"

namespace zelk::kernel {

inline constexpr std::string_view kOperationalPolicySchema = "zelk.operational_policy.v1";

enum class OperationalPolicySchema { kV1 };
enum class OperationalPolicyAction {
  kReplyOnly,
  kIssueIntake,
  kWorkPlan,
  kIssueToPr,
  kManualReview,
  kPrReview,
  kPrFixUp,
  kMergeAssist,
};
enum class OperationalPolicyRunnerState { kAvailable, kDisabled, kMaintenance };
enum class OperationalPolicyDedupeStrategy { kSourceFingerprint, kProviderSearch, kBranch };
enum class OperationalPolicyOnDuplicate { kReuse, kComment, kBlock };
enum class OperationalPolicyCloseSourceIssue { kNever, kWhenVerified, kWhenTerminal };
enum class OperationalPolicyPublishMode { kReply, kComment, kNone };
enum class OperationalPolicyMissingBehavior { kFailClosed };

// The words of each enumeration, in declaration order; a value's word is its
// written form.
std::span<const std::string_view> json_enum_names(OperationalPolicySchema);
std::span<const std::string_view> json_enum_names(OperationalPolicyAction);
std::span<const std::string_view> json_enum_names(OperationalPolicyRunnerState);
std::span<const std::string_view> json_enum_names(OperationalPolicyDedupeStrategy);
std::span<const std::string_view> json_enum_names(OperationalPolicyOnDuplicate);
std::span<const std::string_view> json_enum_names(OperationalPolicyCloseSourceIssue);
std::span<const std::string_view> json_enum_names(OperationalPolicyPublishMode);
std::span<const std::string_view> json_enum_names(OperationalPolicyMissingBehavior);

struct OperationalPolicySourceThreadPolicy {
  bool required = false;
  OperationalPolicyPublishMode publish_mode = OperationalPolicyPublishMode::kReply;
  OperationalPolicyMissingBehavior missing_behavior = OperationalPolicyMissingBehavior::kFailClosed;
};

struct OperationalPolicySourceRule {
  base::NonEmptyString source_id;
  base::NonEmptyString provider;
  std::vector<base::NonEmptyString> allowed_locators;
  std::vector<OperationalPolicyAction> allowed_actions;
  OperationalPolicySourceThreadPolicy source_thread;
  std::optional<double> minimum_confidence;
  // Member names are never empty; values are any JSON.
  std::map<std::string, base::JsonValue> adapter_policy;
};

struct OperationalPolicyRunnerRule {
  base::NonEmptyString runner_id;
  base::NonEmptyString kind;
  OperationalPolicyRunnerState state = OperationalPolicyRunnerState::kAvailable;
  std::vector<OperationalPolicyAction> allowed_actions;
  std::vector<std::string> target_repos;
  bool kivlor_required = false;
};

struct OperationalPolicyOwnerRoute {
  base::NonEmptyString route_id;
  std::vector<base::NonEmptyString> owners;
  std::vector<std::string> target_repos;
  std::vector<base::NonEmptyString> labels;
  std::optional<base::NonEmptyString> project;
};

struct OperationalPolicyTargetRule {
  std::string repo;
  std::vector<base::NonEmptyString> runner_ids;
  std::vector<OperationalPolicyAction> allowed_actions;
  base::NonEmptyString default_owner_route;
  bool kivlor_required = false;
  std::optional<base::NonEmptyString> base_branch;
};

struct OperationalPolicyDedupePolicy {
  OperationalPolicyDedupeStrategy strategy = OperationalPolicyDedupeStrategy::kSourceFingerprint;
  std::vector<base::NonEmptyString> key_fields;
  OperationalPolicyOnDuplicate on_duplicate = OperationalPolicyOnDuplicate::kReuse;
};

struct OperationalPolicyOutcomePolicy {
  bool observe_provider = false;
  bool verification_required = false;
  OperationalPolicyCloseSourceIssue close_source_issue = OperationalPolicyCloseSourceIssue::kNever;
  bool publish_final_source_thread_update = false;
};

struct OperationalPolicyAutomationPermissions {
  bool auto_merge = false;
  bool mutate_target_repo = false;
  bool require_human_merge_gate = true;
};

struct OperationalPolicy {
  OperationalPolicySchema schema = OperationalPolicySchema::kV1;
  OperationalPolicySchema schema_version = OperationalPolicySchema::kV1;
  base::NonEmptyString policy_id;
  std::optional<base::DateTimeString> created_at;
  std::vector<OperationalPolicySourceRule> sources;
  std::vector<OperationalPolicyRunnerRule> runners;
  std::vector<OperationalPolicyOwnerRoute> owner_routes;
  std::vector<OperationalPolicyTargetRule> targets;
  OperationalPolicyDedupePolicy dedupe;
  OperationalPolicyOutcomePolicy outcomes;
  OperationalPolicyAutomationPermissions permissions;
};

// The whole document text: one policy, then white space only. The first
// refusal ends the reading, its message followed by " at line L column C".
base::ReadResult<OperationalPolicy> read_operational_policy(std::string_view text);

// The word of an action ("issue-to-pr").
std::string_view operational_policy_action_word(OperationalPolicyAction action);

}  // namespace zelk::kernel
