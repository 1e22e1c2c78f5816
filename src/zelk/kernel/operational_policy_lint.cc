/*
 * Judges an already parsed policy in two passes and condenses it into a report.
 * validate_operational_policy first runs structural_finding, whose helpers return an optional
 * finding, so the first broken rule travels straight up and becomes the error. If nothing is
 * refused, consistency_findings looks across the lists and appends to one shared vector, and the
 * summaries are then built whether or not it found anything. References between records go by id
 * and resolve to the first record carrying that id, in the checks and in the summaries alike. The
 * policy is read through const references, and the report holds its own copies of the texts.
 */
#include "zelk/kernel/operational_policy_lint.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::kernel {
namespace {

using Finding = OperationalPolicyFinding;
using MaybeFinding = std::optional<Finding>;
using Action = OperationalPolicyAction;

// Finding codes and the sentence shared by several rules, kept in one place so that the same
// breach reads the same wherever it occurs.
constexpr std::string_view kMinItems = "min_items";
constexpr std::string_view kEmptyString = "empty_string";
constexpr std::string_view kEmptyEntry = "string entries must not be empty.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The path says where the list is, the label is the word shown in the sentence: "/sources" with
// "sources" gives "sources must contain at least one entry."
Finding min_items(std::string_view path, std::string_view label) {
  return new_policy_finding(kMinItems, path, fmt::format("{} must contain at least one entry.", label));
}

// The part of a repository on one side of its "/".
bool is_repository_part(std::string_view part) {
  // all_of is true for an empty range, so the emptiness test is what refuses "/repo" and "owner/".
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// YYYY-MM-DDTHH:MM:SS, then optionally "." and digits, then "Z"; digits are
// not range-checked.
bool is_policy_timestamp(std::string_view text) {
  // The "Z" comes off first, so the positions and lengths tested below count the text without it.
  if (!text.ends_with('Z')) return false;
  text.remove_suffix(1);
  const size_t dot = text.find('.');
  std::string_view head = text;
  if (dot != std::string_view::npos) {
    // The date and time take 19 characters, indexes 0 to 18, so the first dot has to sit at index
    // 19. A second dot lands in the fraction and fails the digit test there.
    if (dot != 19) return false;
    const std::string_view fraction = text.substr(dot + 1);
    // A bare dot before the "Z" is refused by the emptiness test; all_of alone would accept it.
    if (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(), is_digit)) return false;
    head = text.substr(0, dot);
  } else if (text.size() != 19) {
    return false;
  }
  // Both branches above leave exactly 19 characters in head, so the fixed positions in the loop
  // cover all of it.
  for (size_t i = 0; i < head.size(); ++i) {
    // "0" stands for any digit here, while the other expected characters must match exactly: "-"
    // at 4 and 7, "T" at 10, ":" at 13 and 16. A space at index 10 is therefore refused.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0' ? !is_digit(head[i]) : head[i] != expected) return false;
  }
  return true;
}

// An absent value passes; one that is present must have text.
MaybeFinding present_but_empty(const std::optional<base::NonEmptyString>& value, std::string_view path) {
  if (value && value->str().empty()) return new_policy_finding(kEmptyString, path, "value must not be empty.");
  return std::nullopt;
}

// The views own no text, so the result must not outlive the list it was made from. Callers here
// pass members of the policy and use the result within the same call.
std::vector<std::string_view> views(const std::vector<base::NonEmptyString>& values) {
  return {values.begin(), values.end()};
}

// Copies the entries into owned strings, so a summary does not depend on the policy staying alive.
template <class T>
std::vector<std::string> texts(const std::vector<T>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.emplace_back(std::string_view(v));
  return out;
}

// Exact comparison: repositories that differ only in letter case count as different.
bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool contains(const std::vector<Action>& values, Action value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Fields are tested in the order below and the first breach returns, so a source with several
// faults shows one at a time. The source_thread settings are weighed later, in
// consistency_findings.
MaybeFinding check_source(const OperationalPolicySourceRule& source, size_t i) {
  const std::string at = fmt::format("/sources/{}", i);
  if (auto f = check_policy_identifier(source.source_id, at + "/source_id", "source_id")) return f;
  if (auto f = check_policy_string_list(views(source.allowed_locators), at + "/allowed_locators", "allowed_locators")) {
    return f;
  }
  if (source.allowed_actions.empty()) return min_items(at + "/allowed_actions", "allowed_actions");
  if (source.minimum_confidence) {
    const double v = *source.minimum_confidence;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The bounds 0 and 1 themselves pass.
    if (!(v >= 0.0 && v <= 1.0)) {
      return new_policy_finding("range", at + "/minimum_confidence", "minimum_confidence must be between 0 and 1.");
    }
  }
  return std::nullopt;
}

// The state plays no part here: a disabled runner still needs a valid id, at least one action and
// well-formed repositories.
MaybeFinding check_runner(const OperationalPolicyRunnerRule& runner, size_t i) {
  const std::string at = fmt::format("/runners/{}", i);
  if (auto f = check_policy_identifier(runner.runner_id, at + "/runner_id", "runner_id")) return f;
  if (runner.allowed_actions.empty()) return min_items(at + "/allowed_actions", "allowed_actions");
  return check_policy_repository_list(runner.target_repos, at + "/target_repos");
}

MaybeFinding check_owner_route(const OperationalPolicyOwnerRoute& route, size_t i) {
  const std::string at = fmt::format("/owner_routes/{}", i);
  if (auto f = check_policy_identifier(route.route_id, at + "/route_id", "route_id")) return f;
  if (auto f = check_policy_string_list(views(route.owners), at + "/owners", "owners")) return f;
  if (auto f = check_policy_repository_list(route.target_repos, at + "/target_repos")) return f;
  if (auto f = present_but_empty(route.project, at + "/project")) return f;
  // Unlike owners, labels may be an empty list, which is why check_policy_string_list is not used.
  // An empty third label is reported at "/owner_routes/0/labels/2" for the first route.
  for (size_t j = 0; j < route.labels.size(); ++j) {
    if (route.labels[j].str().empty()) return new_policy_finding(kEmptyString, fmt::format("{}/labels/{}", at, j), kEmptyEntry);
  }
  return std::nullopt;
}

// Looks at the form of the references only. Whether the named runners and route exist is settled
// by check_target_consistency, as a finding that does not refuse the policy.
MaybeFinding check_target(const OperationalPolicyTargetRule& target, size_t i) {
  const std::string at = fmt::format("/targets/{}", i);
  if (auto f = check_policy_repository(target.repo, at + "/repo")) return f;
  if (auto f = check_policy_string_list(views(target.runner_ids), at + "/runner_ids", "runner_ids")) return f;
  if (target.allowed_actions.empty()) return min_items(at + "/allowed_actions", "allowed_actions");
  if (auto f = check_policy_identifier(target.default_owner_route, at + "/default_owner_route",
                                       "default_owner_route")) {
    return f;
  }
  return present_but_empty(target.base_branch, at + "/base_branch");
}

// The order of these tests decides which finding a policy with several breaches is refused with,
// so moving one changes the result callers see.
MaybeFinding structural_finding(const OperationalPolicy& policy) {
  if (auto f = check_policy_identifier(policy.policy_id, "/policy_id", "policy_id")) return f;
  if (policy.created_at && !is_policy_timestamp(policy.created_at->str())) {
    return new_policy_finding("date_time", "/created_at", "value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z.");
  }
  // All four lists are tested for being empty before any record is opened. A policy with a
  // malformed first source and no targets is refused at "/targets", not at the source.
  if (policy.sources.empty()) return min_items("/sources", "sources");
  if (policy.runners.empty()) return min_items("/runners", "runners");
  if (policy.owner_routes.empty()) return min_items("/owner_routes", "owner_routes");
  if (policy.targets.empty()) return min_items("/targets", "targets");
  for (size_t i = 0; i < policy.sources.size(); ++i) {
    if (auto f = check_source(policy.sources[i], i)) return f;
  }
  for (size_t i = 0; i < policy.runners.size(); ++i) {
    if (auto f = check_runner(policy.runners[i], i)) return f;
  }
  for (size_t i = 0; i < policy.owner_routes.size(); ++i) {
    if (auto f = check_owner_route(policy.owner_routes[i], i)) return f;
  }
  for (size_t i = 0; i < policy.targets.size(); ++i) {
    if (auto f = check_target(policy.targets[i], i)) return f;
  }
  if (auto f = check_policy_string_list(views(policy.dedupe.key_fields), "/dedupe/key_fields", "key_fields")) return f;
  return check_merge_permissions(policy.permissions.auto_merge, policy.permissions.require_human_merge_gate);
}

// A second record with a key seen before in the same list.
template <class Rule, class KeyOf>
void find_duplicates(const std::vector<Rule>& rules, std::string_view list, std::string_view member, KeyOf key_of,
                     std::vector<Finding>& out) {
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string key(key_of(rules[i]));
    // insert reports false when the key is already there, so the first holder is not reported but
    // later ones are. Ids a, b, a, a give findings at indexes 2 and 3.
    if (!seen.insert(key).second) {
      out.push_back(new_policy_finding("duplicate_id", fmt::format("/{}/{}/{}", list, i, member),
                                       fmt::format("{}.{} '{}' must be unique.", list, member, key)));
    }
  }
}

// Duplicate ids do not refuse a policy, so an id may match several runners; the earliest in the
// list wins. The pointer refers into the policy, and null means no runner has the id.
const OperationalPolicyRunnerRule* first_runner(const OperationalPolicy& policy, std::string_view id) {
  for (const auto& runner : policy.runners) {
    if (std::string_view(runner.runner_id) == id) return &runner;
  }
  return nullptr;
}

// Same rule as first_runner: the earliest match wins, null when there is none.
const OperationalPolicyOwnerRoute* first_route(const OperationalPolicy& policy, std::string_view id) {
  for (const auto& route : policy.owner_routes) {
    if (std::string_view(route.route_id) == id) return &route;
  }
  return nullptr;
}

// Appends findings for one target in a fixed order: its owner route, then its runner entries as
// listed, then the actions left without a runner. Nothing returns early, so one broken reference
// does not hide the others.
void check_target_consistency(const OperationalPolicy& policy, const OperationalPolicyTargetRule& target, size_t i,
                              std::vector<Finding>& out) {
  const std::string route_path = fmt::format("/targets/{}/default_owner_route", i);
  const std::string_view route_id = target.default_owner_route;
  if (const OperationalPolicyOwnerRoute* route = first_route(policy, route_id)) {
    if (!contains(route->target_repos, target.repo)) {
      out.push_back(new_policy_finding("owner_route_target_mismatch", route_path,
                                       fmt::format("owner route '{}' does not cover target repo '{}'.", route_id,
                                                   target.repo)));
    }
  } else {
    out.push_back(new_policy_finding("unknown_owner_route", route_path,
                                     fmt::format("target '{}' references unknown owner route '{}'.", target.repo,
                                                 route_id)));
  }

  // Each distinct action of the target, in the enumeration's order.
  std::map<Action, bool> covered;
  // emplace leaves an existing key alone, so an action listed twice by the target yields at most
  // one finding.
  for (Action action : target.allowed_actions) covered.emplace(action, false);
  for (size_t j = 0; j < target.runner_ids.size(); ++j) {
    const std::string_view id = target.runner_ids[j];
    const std::string path = fmt::format("/targets/{}/runner_ids/{}", i, j);
    const OperationalPolicyRunnerRule* runner = first_runner(policy, id);
    if (runner == nullptr) {
      out.push_back(new_policy_finding("unknown_runner", path,
                                       fmt::format("target '{}' references unknown runner '{}'.", target.repo, id)));
      // An unknown runner has no rule to compare, and the null pointer must not reach the tests
      // below. It also covers no action, so the same mistake can lead to a
      // target_action_without_runner finding as well.
      continue;
    }
    // A mismatch is reported without leaving the loop, so the kivlor test and the coverage step
    // still run for this runner.
    if (!contains(runner->target_repos, target.repo)) {
      out.push_back(new_policy_finding("runner_target_mismatch", path,
                                       fmt::format("runner '{}' does not allow target repo '{}'.", id, target.repo)));
    }
    // The demand goes one way: a runner that requires kivlor may serve a target that does not.
    if (target.kivlor_required && !runner->kivlor_required) {
      out.push_back(new_policy_finding("runner_kivlor_mismatch", path,
                                       fmt::format("target '{}' requires kivlor but runner '{}' does not.",
                                                   target.repo, id)));
    }
    // A disabled or maintenance runner gets no finding of its own; it shows up through the actions
    // it leaves uncovered.
    if (runner->state == OperationalPolicyRunnerState::kAvailable) {
      // Flags are set and never cleared, so coverage is the union over the target's available
      // runners. If the target allows kWorkPlan and kIssueToPr, and its one available runner
      // supports just kWorkPlan, a single finding for "issue-to-pr" follows.
      for (auto& [action, is_covered] : covered) {
        if (contains(runner->allowed_actions, action)) is_covered = true;
      }
    }
  }
  for (const auto& [action, is_covered] : covered) {
    if (is_covered) continue;
    // The path names the whole list because the map keeps the action but not its index.
    out.push_back(new_policy_finding("target_action_without_runner", fmt::format("/targets/{}/allowed_actions", i),
                                     fmt::format("target '{}' allows '{}' but no available runner supports it.",
                                                 target.repo, operational_policy_action_word(action))));
  }
}

// Expects a policy that has passed structural_finding. Findings come out in a fixed order:
// duplicates, sources, targets, outcomes, permissions.
std::vector<Finding> consistency_findings(const OperationalPolicy& policy) {
  std::vector<Finding> out;
  find_duplicates(policy.sources, "sources", "source_id", [](const auto& r) { return r.source_id.view(); }, out);
  find_duplicates(policy.runners, "runners", "runner_id", [](const auto& r) { return r.runner_id.view(); }, out);
  find_duplicates(policy.owner_routes, "owner_routes", "route_id", [](const auto& r) { return r.route_id.view(); },
                  out);
  // Targets carry no id of their own, so the repository serves as their key.
  find_duplicates(policy.targets, "targets", "repo", [](const auto& r) { return std::string_view(r.repo); }, out);

  for (size_t i = 0; i < policy.sources.size(); ++i) {
    const OperationalPolicySourceRule& source = policy.sources[i];
    // These three actions bring in the source-thread rule; a source limited to the others, such as
    // kReplyOnly or kPrReview, may leave its thread optional.
    const bool automates = contains(source.allowed_actions, Action::kIssueToPr) ||
                           contains(source.allowed_actions, Action::kPrFixUp) ||
                           contains(source.allowed_actions, Action::kMergeAssist);
    // Both halves are needed: a required thread with publish mode kNone does not count, nor does a
    // thread with mode kReply that is not required.
    const bool publishes = source.source_thread.required &&
                           source.source_thread.publish_mode != OperationalPolicyPublishMode::kNone;
    if (automates && !publishes) {
      out.push_back(new_policy_finding(
          "source_thread_required", fmt::format("/sources/{}/source_thread", i),
          fmt::format("source '{}' allows issue/PR automation but does not require source-thread publishing.",
                      source.source_id.view())));
    }
  }

  for (size_t i = 0; i < policy.targets.size(); ++i) check_target_consistency(policy, policy.targets[i], i, out);

  // One source with a required thread is enough, and its publish mode is not considered.
  const bool any_thread_required = std::any_of(policy.sources.begin(), policy.sources.end(),
                                               [](const auto& s) { return s.source_thread.required; });
  if (policy.outcomes.publish_final_source_thread_update && !any_thread_required) {
    out.push_back(new_policy_finding(
        "outcome_without_source_thread", "/outcomes/publish_final_source_thread_update",
        "final source-thread updates require at least one source with source_thread.required=true."));
  }
  // Only kWhenVerified depends on verification; kNever and kWhenTerminal pass with either setting.
  if (policy.outcomes.close_source_issue == OperationalPolicyCloseSourceIssue::kWhenVerified &&
      !policy.outcomes.verification_required) {
    out.push_back(new_policy_finding("source_issue_closure_without_verification", "/outcomes/close_source_issue",
                                     "close_source_issue=when_verified requires verification_required=true."));
  }
  // A single target without kivlor is enough to raise the finding, which is reported once for the
  // policy and not per target.
  const bool any_without_kivlor = std::any_of(policy.targets.begin(), policy.targets.end(),
                                              [](const auto& t) { return !t.kivlor_required; });
  if (policy.permissions.mutate_target_repo && any_without_kivlor) {
    out.push_back(new_policy_finding("mutation_without_kivlor", "/permissions/mutate_target_repo",
                                     "mutating target repo policy requires every target to set kivlor_required=true."));
  }
  return out;
}

OperationalPolicyTargetSummary summarize_target(const OperationalPolicy& policy,
                                                const OperationalPolicyTargetRule& target) {
  OperationalPolicyTargetSummary summary{.repo = target.repo,
                                         .runner_ids = texts(target.runner_ids),
                                         .default_owner_route = target.default_owner_route.str(),
                                         .allowed_actions = target.allowed_actions,
                                         .kivlor_required = target.kivlor_required};
  // Structural checks refuse a route without owners, so an owner_count left at 0 means that the
  // route id matched nothing.
  if (const OperationalPolicyOwnerRoute* route = first_route(policy, target.default_owner_route)) {
    summary.owner_count = route->owners.size();
  }
  for (const auto& id : target.runner_ids) {
    const OperationalPolicyRunnerRule* runner = first_runner(policy, id);
    // Neither repositories nor actions are weighed here, so a count above 0 can stand beside a
    // target_action_without_runner finding.
    if (runner != nullptr && runner->state == OperationalPolicyRunnerState::kAvailable) ++summary.available_runner_count;
  }
  return summary;
}

}  // namespace

// Copies all three texts, so callers may pass temporaries such as a freshly formatted path.
OperationalPolicyFinding new_policy_finding(std::string_view code, std::string_view path, std::string_view message) {
  return {std::string(code), std::string(path), std::string(message)};
}

std::optional<OperationalPolicyFinding> check_policy_identifier(std::string_view value, std::string_view path,
                                                               std::string_view label) {
  // The emptiness test is needed because all_of accepts an empty range. The set holds no "/" and
  // no space, so "owner/repo" is not a valid identifier.
  const bool valid = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
  if (valid) return std::nullopt;
  return new_policy_finding("invalid_id", path, fmt::format("{} must match ^[A-Za-z0-9_.:-]+$.", label));
}

std::optional<OperationalPolicyFinding> check_policy_string_list(const std::vector<std::string_view>& values,
                                                                 std::string_view path, std::string_view label) {
  if (values.empty()) return min_items(path, label);
  for (size_t i = 0; i < values.size(); ++i) {
    // The index is appended to the list's path: an empty second key field is reported at
    // "/dedupe/key_fields/1".
    if (values[i].empty()) return new_policy_finding(kEmptyString, fmt::format("{}/{}", path, i), kEmptyEntry);
  }
  return std::nullopt;
}

std::optional<OperationalPolicyFinding> check_policy_repository_list(const std::vector<std::string>& values,
                                                                     std::string_view path) {
  // The label is fixed because both callers, check_runner and check_owner_route, pass their
  // target_repos.
  if (values.empty()) return min_items(path, "target_repos");
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto f = check_policy_repository(values[i], fmt::format("{}/{}", path, i))) return f;
  }
  return std::nullopt;
}

std::optional<OperationalPolicyFinding> check_policy_repository(std::string_view value, std::string_view path) {
  // Splits at the first "/". "a/b/c" becomes "a" and "b/c", and the second part fails because "/"
  // is not an allowed character. The npos test has to come first: npos + 1 wraps to 0, so for
  // "abc" both parts would be the whole text and pass.
  const size_t slash = value.find('/');
  const bool valid = slash != std::string_view::npos && is_repository_part(value.substr(0, slash)) &&
                     is_repository_part(value.substr(slash + 1));
  if (valid) return std::nullopt;
  return new_policy_finding("invalid_repo", path, "repo must match owner/repo with non-empty slug parts.");
}

// Takes the two flags rather than a policy, so the rule can be applied without building one. When
// both are wrong, auto_merge is the one reported.
std::optional<OperationalPolicyFinding> check_merge_permissions(bool auto_merge, bool require_human_merge_gate) {
  if (auto_merge) return new_policy_finding("literal_false", "/permissions/auto_merge", "permissions.auto_merge must be false.");
  if (!require_human_merge_gate) {
    return new_policy_finding("literal_true", "/permissions/require_human_merge_gate",
                              "permissions.require_human_merge_gate must be true.");
  }
  return std::nullopt;
}

std::expected<OperationalPolicyReport, OperationalPolicyFinding> validate_operational_policy(
    const OperationalPolicy& policy) {
  // Has to run before anything else: the later steps rely on its guarantees, and a refusal yields
  // the finding alone, with no partial report.
  if (auto refused = structural_finding(policy)) return std::unexpected(std::move(*refused));
  OperationalPolicyReport report;
  report.policy_id = policy.policy_id.str();
  report.findings = consistency_findings(policy);
  // Computed after the findings are in place. A policy with findings still returns a report, with
  // valid false, so callers must look at this flag and not merely at whether a value came back.
  report.valid = report.findings.empty();
  for (const auto& source : policy.sources) {
    report.sources.push_back({.source_id = source.source_id.str(),
                              .provider = source.provider.str(),
                              .locator_count = source.allowed_locators.size(),
                              .allowed_actions = source.allowed_actions,
                              .source_thread_required = source.source_thread.required,
                              .publish_mode = source.source_thread.publish_mode});
  }
  for (const auto& runner : policy.runners) {
    report.runners.push_back({.runner_id = runner.runner_id.str(),
                              .kind = runner.kind.str(),
                              .state = runner.state,
                              .target_repos = runner.target_repos,
                              .allowed_actions = runner.allowed_actions,
                              .kivlor_required = runner.kivlor_required});
  }
  // Summaries keep the policy's order, so index i here matches "/targets/i" in the findings'
  // paths.
  for (const auto& target : policy.targets) report.targets.push_back(summarize_target(policy, target));
  report.outcomes = policy.outcomes;
  // In a returned report auto_merge is false and require_human_merge_gate is true, since other
  // values were refused above; mutate_target_repo is the one that varies.
  report.permissions = policy.permissions;
  return report;
}

}  // namespace zelk::kernel
