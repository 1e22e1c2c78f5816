// Whether an operational policy is usable, and its summary. A structural
// phase applies shape rules in a fixed order and refuses the policy at the
// first one broken; a consistency phase then cross-checks sources, runners,
// owner routes, targets, outcomes and permissions and collects every problem
// as a finding without refusing. Pure: no I/O, no clock, no environment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/kernel/operational_policy.h"

namespace zelk::kernel {

// One problem: a code word, a JSON pointer into the document and a sentence.
struct OperationalPolicyFinding {
  std::string code;
  std::string path;
  std::string message;
  friend bool operator==(const OperationalPolicyFinding&, const OperationalPolicyFinding&) = default;
};

OperationalPolicyFinding new_policy_finding(std::string_view code, std::string_view path, std::string_view message);

struct OperationalPolicySourceSummary {
  std::string source_id;
  std::string provider;
  uint64_t locator_count = 0;
  std::vector<OperationalPolicyAction> allowed_actions;
  bool source_thread_required = false;
  OperationalPolicyPublishMode publish_mode = OperationalPolicyPublishMode::kReply;
};

struct OperationalPolicyRunnerSummary {
  std::string runner_id;
  std::string kind;
  OperationalPolicyRunnerState state = OperationalPolicyRunnerState::kAvailable;
  std::vector<std::string> target_repos;
  std::vector<OperationalPolicyAction> allowed_actions;
  bool kivlor_required = false;
};

struct OperationalPolicyTargetSummary {
  std::string repo;
  std::vector<std::string> runner_ids;
  std::string default_owner_route;
  // Owners of the first route with the target's default route id (0: none).
  uint64_t owner_count = 0;
  std::vector<OperationalPolicyAction> allowed_actions;
  bool kivlor_required = false;
  // Entries of runner_ids whose first runner of that id is available; an id
  // listed twice counts twice.
  uint64_t available_runner_count = 0;
};

struct OperationalPolicyReport {
  std::string policy_id;
  bool valid = true;  // no findings
  std::vector<OperationalPolicyFinding> findings;
  std::vector<OperationalPolicySourceSummary> sources;
  std::vector<OperationalPolicyRunnerSummary> runners;
  std::vector<OperationalPolicyTargetSummary> targets;
  OperationalPolicyOutcomePolicy outcomes;
  OperationalPolicyAutomationPermissions permissions;
};

// The report with every consistency finding, or the first structural
// finding, which refuses the policy.
std::expected<OperationalPolicyReport, OperationalPolicyFinding> validate_operational_policy(
    const OperationalPolicy& policy);

// The structural rules, each giving one finding or none.
// Letters, digits, "_", ".", ":" and "-", at least one: else "invalid_id".
std::optional<OperationalPolicyFinding> check_policy_identifier(std::string_view value, std::string_view path,
                                                               std::string_view label);
// Not empty ("min_items"), and no empty entry ("empty_string" at the first).
std::optional<OperationalPolicyFinding> check_policy_string_list(const std::vector<std::string_view>& values,
                                                                 std::string_view path, std::string_view label);
// Not empty ("min_items"), every entry a repository ("invalid_repo" at the first that is not).
std::optional<OperationalPolicyFinding> check_policy_repository_list(const std::vector<std::string>& values,
                                                                     std::string_view path);
// "owner/repo": one "/", both parts non-empty of letters, digits, ".", "_", "-".
std::optional<OperationalPolicyFinding> check_policy_repository(std::string_view value, std::string_view path);
// auto_merge false ("literal_false"), then require_human_merge_gate true ("literal_true").
std::optional<OperationalPolicyFinding> check_merge_permissions(bool auto_merge, bool require_human_merge_gate);

}  // namespace zelk::kernel
