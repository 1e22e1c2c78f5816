// Operational policies: the strict reader's refusals and defaults, the
// structural rules that refuse a policy at the first one broken, and the
// consistency findings and summaries of a report. Each case edits one clean
// policy in a few places.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/kernel/operational_policy.h"
#include "zelk/kernel/operational_policy_lint.h"

namespace zelk::kernel {
namespace {

using zelk::testing::without_position;
// The base that the cases edit. It must pass both the reader and the rules, so that an outcome
// comes from the edits alone. Its parts depend on each other: the target lists runner-a, which is
// available and covers `org/repo` and both target actions, and the default route team-core covers
// `org/repo` too.
const char* const kCleanPolicy = R"({
  "schema": "zelk.operational_policy.v1",
  "schema_version": "zelk.operational_policy.v1",
  "policy_id": "ops.main",
  "created_at": "2024-05-01T12:00:00Z",
  "sources": [{"source_id": "gh-issues", "provider": "github", "allowed_locators": ["org/repo#issues"],
               "allowed_actions": ["issue-intake", "issue-to-pr"],
               "source_thread": {"required": true, "publish_mode": "comment", "missing_behavior": "fail_closed"},
               "minimum_confidence": 0.7, "adapter_policy": {"labels": ["bot"]}}],
  "runners": [{"runner_id": "runner-a", "kind": "cli", "state": "available",
               "allowed_actions": ["issue-intake", "issue-to-pr"], "target_repos": ["org/repo"],
               "kivlor_required": true}],
  "owner_routes": [{"route_id": "team-core", "owners": ["alice"], "target_repos": ["org/repo"], "labels": ["core"],
                    "project": "Core"}],
  "targets": [{"repo": "org/repo", "runner_ids": ["runner-a"], "allowed_actions": ["issue-intake", "issue-to-pr"],
               "default_owner_route": "team-core", "kivlor_required": true, "base_branch": "main"}],
  "dedupe": {"strategy": "source_fingerprint", "key_fields": ["source_id"], "on_duplicate": "comment"},
  "outcomes": {"observe_provider": true, "verification_required": true, "close_source_issue": "when_verified",
               "publish_final_source_thread_update": true},
  "permissions": {"auto_merge": false, "mutate_target_repo": true, "require_human_merge_gate": true}
})";

// Compared as plain text before parsing, so it need not be JSON. It removes object members only:
// an array element's value is parsed without a look for this mark.
constexpr const char* kAbsent = "<absent>";

// One change: the member at a "/"-separated path (indices for arrays) gets
// the raw JSON value, or is removed (kAbsent).
struct Edit {
  // The last part names what to change and the parts before it lead to its parent. An index equal
  // to the array's length appends, so `runners/1` adds a second runner to the clean policy.
  std::string path;
  std::string value;
};

// Follows the path down to the parent of its last part and hands that part out unresolved, because
// the caller decides between setting, appending and removing. For
// `sources/0/source_thread/required` it returns the `source_thread` object and sets `last` to
// `required`; a path without a slash returns the root. The pointer leads into `root`, which must
// outlive it.
base::JsonValue* walk(base::JsonValue& root, const std::string& path, std::string& last) {
  base::JsonValue* at = &root;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      last = part;
      return at;
    }
    // An index on the way must already exist in the array, since only the last part may append.
    at = at->is_array() ? &at->as_array()[std::stoul(part)] : &at->as_object()[part];
    start = slash + 1;
  }
}

// Parses the clean policy anew on each call, so no case sees another's edits. Within a case the
// edits apply in order to one tree.
std::string policy_text(const std::vector<Edit>& edits) {
  base::JsonValue policy = *base::deserialize_json_value(kCleanPolicy);
  for (const Edit& e : edits) {
    std::string last;
    base::JsonValue* parent = walk(policy, e.path, last);
    if (parent->is_array()) {
      auto& items = parent->as_array();
      const size_t index = std::stoul(last);
      // The slot must exist before the assignment below. With one target in the clean policy,
      // `targets/1` finds index and size both 1 and grows the array; a larger index gets no slot.
      if (index == items.size()) items.emplace_back();
      items[index] = *base::deserialize_json_value(e.value);
    } else if (e.value == kAbsent) {
      parent->as_object().erase(last);
    } else {
      auto value = base::deserialize_json_value(e.value);
      EXPECT_TRUE(value.has_value()) << e.value;
      parent->as_object()[last] = *value;
    }
  }
  // The tree holds one value for each name, so text with repeated members can't come from here;
  // cases that need it write their JSON by hand.
  return *base::to_compact_json(policy);
}

// Drops the position from the message so that the tables compare the reason alone, wherever in the
// text the reader stopped.
std::string read_outcome(const std::string& text) {
  auto policy = read_operational_policy(text);
  return policy ? "ok" : without_position(policy.error().to_string());
}

// "valid", "findings: <code> <path>; ...", or "refused: <code> <path>: <message>".
std::string lint_outcome(const std::string& text) {
  auto policy = read_operational_policy(text);
  // Keeps a reader failure apart from a refusal by the rules: no expected outcome in the rule
  // tables starts with this prefix, so an edit that can't be read never passes by mistake.
  if (!policy) return "unreadable: " + policy.error().to_string();
  // A broken structural rule comes back as an error and inconsistencies as findings in a report,
  // so one outcome never mixes the two.
  auto report = validate_operational_policy(*policy);
  if (!report) return "refused: " + report.error().code + " " + report.error().path + ": " + report.error().message;
  if (report->valid) return "valid";
  std::string out = "findings:";
  // Findings stay in report order, so comparing the text also checks their order and number.
  for (const auto& f : report->findings) out += " " + f.code + " " + f.path + ";";
  return out;
}

// Shared by the two cases which show that words match exactly: an underscore for a hyphen or a
// capital letter is refused.
const std::string kActionWords =
    "one of `reply-only`, `issue-intake`, `work-plan`, `issue-to-pr`, `manual-review`, `pr-review`, `pr-fix-up`, "
    "`merge-assist`";

// Separates what the reader checks from what it leaves to the rules. It wants known names, fitting
// JSON types and some non-empty strings, but takes a `created_at` of `yesterday`, a confidence of
// 7.5, an empty `sources` list and an empty repo. An unknown member is reported ahead of a missing
// one, and `schema` ahead of `policy_id` when both are missing.
TEST(OperationalPolicyReader, RefusesShapesItDoesNotDeclare) {
  // Some cases give a struct as an array, read by position. Owner routes of three and of four
  // elements both report length 4: `labels`, the fourth, has a default, but `project`, the fifth,
  // must be there even if null. The source with six elements leaves out `adapter_policy`, which
  // also has a default.
  struct Case {
    // An empty list checks the clean policy itself. Absent and null differ by member: `labels` and
    // `adapter_policy` may be absent but not null, while `created_at` may be either.
    std::vector<Edit> edits;
    std::string outcome;
  } cases[] = {
      {{}, "ok"},
      {{{"schema_version", "\"zelk.operational_policy.v2\""}},
       "unknown variant `zelk.operational_policy.v2`, expected `zelk.operational_policy.v1`"},
      {{{"schema", "\"\""}}, "unknown variant ``, expected `zelk.operational_policy.v1`"},
      {{{"schema", R"({"zelk.operational_policy.v1": null})"}}, "ok"},
      {{{"schema", R"({"zelk.operational_policy.v1": 1})"}}, "invalid type: integer `1`, expected unit"},
      {{{"schema", kAbsent}, {"policy_id", kAbsent}}, "missing field `schema`"},
      {{{"policy_id", kAbsent}, {"permissions", kAbsent}}, "missing field `policy_id`"},
      {{{"policy_id", kAbsent}, {"zzz", "1"}},
       "unknown field `zzz`, expected one of `schema`, `schema_version`, `policy_id`, `created_at`, `sources`, "
       "`runners`, `owner_routes`, `targets`, `dedupe`, `outcomes`, `permissions`"},
      {{{"permissions/merge", "true"}},
       "unknown field `merge`, expected one of `auto_merge`, `mutate_target_repo`, `require_human_merge_gate`"},
      {{{"sources", "[]"}, {"runners/0/allowed_actions", "[]"}, {"dedupe/key_fields", "[]"}}, "ok"},
      {{{"created_at", "null"}}, "ok"},
      {{{"created_at", kAbsent}}, "ok"},
      {{{"created_at", "\"\""}}, "datetime must be non-empty"},
      {{{"created_at", "\"yesterday\""}}, "ok"},
      {{{"sources/0/minimum_confidence", "1"}}, "ok"},
      {{{"sources/0/minimum_confidence", "7.5"}}, "ok"},
      {{{"sources/0/minimum_confidence", "\"0.5\""}}, "invalid type: string \"0.5\", expected f64"},
      {{{"owner_routes/0/labels", kAbsent}}, "ok"},
      {{{"owner_routes/0/labels", "null"}}, "invalid type: null, expected a sequence"},
      {{{"owner_routes/0/project", "null"}, {"targets/0/base_branch", "null"}}, "ok"},
      {{{"owner_routes/0/project", "\"\""}}, "string must be non-empty"},
      {{{"sources/0/adapter_policy", kAbsent}}, "ok"},
      {{{"sources/0/adapter_policy", "null"}}, "invalid type: null, expected a map"},
      {{{"sources/0/adapter_policy", R"({"": 1})"}}, "string must be non-empty"},
      {{{"targets/0/repo", "\"\""}, {"runners/0/target_repos", R"(["org/repo", ""])"}}, "ok"},
      {{{"targets/0/runner_ids", R"(["runner-a", ""])"}}, "string must be non-empty"},
      {{{"owner_routes/0/owners", R"([""])"}}, "string must be non-empty"},
      {{{"sources/0/allowed_locators", R"([""])"}}, "string must be non-empty"},
      {{{"dedupe/key_fields", R"([""])"}}, "string must be non-empty"},
      {{{"policy_id", "\"\""}}, "string must be non-empty"},
      {{{"sources/0/allowed_actions", R"(["issue_to_pr"])"}}, "unknown variant `issue_to_pr`, expected " + kActionWords},
      {{{"sources/0/allowed_actions", R"(["Reply-only"])"}}, "unknown variant `Reply-only`, expected " + kActionWords},
      {{{"sources/0/allowed_actions", R"(["pr-review", "pr-review"])"}}, "ok"},
      {{{"sources/0/source_thread/missing_behavior", "\"fail_open\""}},
       "unknown variant `fail_open`, expected `fail_closed`"},
      {{{"runners/0/state", "null"}}, "expected value"},
      {{{"runners/0/state", "3"}}, "expected value"},
      {{{"runners/0/kivlor_required", "\"true\""}}, "invalid type: string \"true\", expected a boolean"},
      {{{"sources/0/source_thread", "[]"}},
       "invalid length 0, expected struct OperationalPolicySourceThreadPolicy with 3 elements"},
      {{{"sources/0/source_thread", "\"x\""}},
       "invalid type: string \"x\", expected struct OperationalPolicySourceThreadPolicy"},
      {{{"sources/0", R"(["s", "p", ["l"], ["pr-review"], [true, "reply", "fail_closed"], null])"}}, "ok"},
      {{{"owner_routes/0", R"(["r", ["o"], ["a/b"]])"}},
       "invalid length 4, expected struct OperationalPolicyOwnerRoute with 5 elements"},
      {{{"owner_routes/0", R"(["r", ["o"], ["a/b"], []])"}},
       "invalid length 4, expected struct OperationalPolicyOwnerRoute with 5 elements"},
      {{{"owner_routes/0", R"(["r", ["o"], ["a/b"], [], null])"}}, "ok"},
      {{{"owner_routes/0", R"(["r", ["o"], ["a/b"], [], null, 1])"}}, "trailing characters"},
      {{{"targets/0", "[]"}}, "invalid length 0, expected struct OperationalPolicyTargetRule with 6 elements"},
  };
  for (const auto& c : cases) {
    const std::string text = policy_text(c.edits);
    // An expectation, not an assertion, so one mismatch doesn't hide later cases. The edited text
    // is printed because the cases have no labels.
    EXPECT_EQ(read_outcome(text), c.outcome) << text;
  }
}

// Repeats are treated by kind: a second `policy_id` is an error even with the same value, while a
// repeated key inside `adapter_policy` is accepted and the later value stays.
TEST(OperationalPolicyReader, RefusesRepeatedMembersTrailingTextAndDeepNesting) {
  const std::string clean = policy_text({});
  // The text also lacks `schema` and other required fields, yet the repeat is what gets reported,
  // so it is noticed before the check for missing fields.
  EXPECT_EQ(read_outcome("{\"policy_id\":\"a\",\"policy_id\":\"a\"}"), "duplicate field `policy_id`");
  EXPECT_EQ(read_outcome(clean + " {}"), "trailing characters");
  // An array is an accepted shape for a struct, so this refusal is about length, while `true`
  // below is refused for its type.
  EXPECT_EQ(read_outcome("[]"), "invalid length 0, expected struct OperationalPolicy with 11 elements");
  EXPECT_EQ(read_outcome("true"), "invalid type: boolean `true`, expected struct OperationalPolicy");

  // The document is level 1, `sources` 2, the source 3, `adapter_policy` 4.
  auto with_depth = [&](int arrays) {
    // Nests empty brackets, so an argument of 2 gives `{"deep":[[]]}` and adds two levels below
    // `adapter_policy`.
    return policy_text({{"sources/0/adapter_policy", "{\"deep\":" + std::string(arrays, '[') +
                                                         std::string(arrays, ']') + "}"}});
  };
  // The 4 levels above plus 123 arrays make 127, which is accepted; one array more makes 128 and
  // is refused.
  EXPECT_EQ(read_outcome(with_depth(123)), "ok");
  EXPECT_EQ(read_outcome(with_depth(124)), "recursion limit exceeded");

  // The edit writes `b` first, yet the first entry read is `a`: the map is walked in key order,
  // not in the order written.
  auto read = read_operational_policy(policy_text({{"sources/0/adapter_policy", R"({"b": 1, "a": 2})"}}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sources[0].adapter_policy.begin()->first, "a");
  // Written out in full because the repeated `k` must reach the reader, and a missing required
  // field would be refused instead. Only members that may be absent are left out, such as
  // `created_at`.
  auto repeated = read_operational_policy(R"({"schema":"zelk.operational_policy.v1","schema_version":"zelk.operational_policy.v1","policy_id":"p","sources":[{"source_id":"s","provider":"p","allowed_locators":[],"allowed_actions":[],"source_thread":{"required":true,"publish_mode":"none","missing_behavior":"fail_closed"},"adapter_policy":{"k":1,"k":2}}],"runners":[],"owner_routes":[],"targets":[],"dedupe":{"strategy":"branch","key_fields":[],"on_duplicate":"block"},"outcomes":{"observe_provider":false,"verification_required":false,"close_source_issue":"never","publish_final_source_thread_update":false},"permissions":{"auto_merge":false,"mutate_target_repo":false,"require_human_merge_gate":true}})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().to_string();
  EXPECT_EQ(repeated->sources[0].adapter_policy.at("k"), base::JsonValue(2));
}

// A refusal names one rule only, so the order of checks is part of the result. The first case
// breaks three rules and reports `policy_id`; others show `sources` checked before `runners`,
// `owner_routes` before `targets`, and `auto_merge` before the merge gate. Moving a check changes
// the error a caller gets.
TEST(OperationalPolicyLint, RefusesAtTheFirstBrokenStructuralRule) {
  // Dates are matched by digits and separators, not by calendar: month 19 and hour 99 pass, but a
  // one-digit month, a point with no digits after it, an offset or lower-case letters do not.
  // Confidence includes both ends, so 0 and 1 pass while -0.1 and 1.01 fail.
  struct Case {
    // A repo needs exactly one slash with text on both sides, so `org/`, `repo` and `org/repo/x`
    // fail, as does a colon in the owner part. The empty repo that the reader lets through is
    // caught here.
    std::vector<Edit> edits;
    // Indices in paths count from zero: the empty repo listed after `org/repo` is
    // `/runners/0/target_repos/1`.
    std::string outcome;
  } cases[] = {
      {{{"policy_id", "\"ops main\""}, {"sources", "[]"}, {"permissions/auto_merge", "true"}},
       "refused: invalid_id /policy_id: policy_id must match ^[A-Za-z0-9_.:-]+$."},
      {{{"policy_id", "\"opé\""}}, "refused: invalid_id /policy_id: policy_id must match ^[A-Za-z0-9_.:-]+$."},
      {{{"created_at", "\"2024-05-01T12:00:00.5Z\""}}, "valid"},
      {{{"created_at", "\"2024-19-01T99:00:00.123456Z\""}}, "valid"},
      {{{"created_at", "\"2024-05-01T12:00:00.Z\""}},
       "refused: date_time /created_at: value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z."},
      {{{"created_at", "\"2024-05-01 12:00:00Z\""}},
       "refused: date_time /created_at: value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z."},
      {{{"created_at", "\"2024-05-01T12:00:00+00:00\""}},
       "refused: date_time /created_at: value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z."},
      {{{"created_at", "\"2024-05-01T12:00:00.1.2Z\""}},
       "refused: date_time /created_at: value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z."},
      {{{"created_at", "\"2024-05-01t12:00:00z\""}},
       "refused: date_time /created_at: value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z."},
      {{{"created_at", "\"2024-5-01T12:00:00Z\""}},
       "refused: date_time /created_at: value must match YYYY-MM-DDTHH:MM:SS(.fraction)?Z."},
      {{{"runners", "[]"}, {"sources", "[]"}}, "refused: min_items /sources: sources must contain at least one entry."},
      {{{"owner_routes", "[]"}, {"targets", "[]"}},
       "refused: min_items /owner_routes: owner_routes must contain at least one entry."},
      {{{"sources/0/allowed_locators", "[]"}},
       "refused: min_items /sources/0/allowed_locators: allowed_locators must contain at least one entry."},
      {{{"sources/0/allowed_actions", "[]"}},
       "refused: min_items /sources/0/allowed_actions: allowed_actions must contain at least one entry."},
      {{{"sources/0/minimum_confidence", "0"}}, "valid"},
      {{{"sources/0/minimum_confidence", "1"}}, "valid"},
      {{{"sources/0/minimum_confidence", kAbsent}}, "valid"},
      {{{"sources/0/minimum_confidence", "-0.1"}},
       "refused: range /sources/0/minimum_confidence: minimum_confidence must be between 0 and 1."},
      {{{"sources/0/minimum_confidence", "1.01"}},
       "refused: range /sources/0/minimum_confidence: minimum_confidence must be between 0 and 1."},
      {{{"runners/0/runner_id", "\"runner/a\""}},
       "refused: invalid_id /runners/0/runner_id: runner_id must match ^[A-Za-z0-9_.:-]+$."},
      {{{"runners/0/target_repos", R"(["org/repo", ""])"}},
       "refused: invalid_repo /runners/0/target_repos/1: repo must match owner/repo with non-empty slug parts."},
      {{{"runners/0/target_repos", "[]"}},
       "refused: min_items /runners/0/target_repos: target_repos must contain at least one entry."},
      {{{"owner_routes/0/target_repos", R"(["org/repo/x"])"}},
       "refused: invalid_repo /owner_routes/0/target_repos/0: repo must match owner/repo with non-empty slug "
       "parts."},
      {{{"owner_routes/0/target_repos", R"(["org:x/repo"])"}},
       "refused: invalid_repo /owner_routes/0/target_repos/0: repo must match owner/repo with non-empty slug "
       "parts."},
      {{{"owner_routes/0/labels", "[]"}}, "valid"},
      {{{"targets/0/repo", "\"org/\""}},
       "refused: invalid_repo /targets/0/repo: repo must match owner/repo with non-empty slug parts."},
      {{{"targets/0/repo", "\"repo\""}},
       "refused: invalid_repo /targets/0/repo: repo must match owner/repo with non-empty slug parts."},
      {{{"targets/0/default_owner_route", "\"team core\""}},
       "refused: invalid_id /targets/0/default_owner_route: default_owner_route must match ^[A-Za-z0-9_.:-]+$."},
      {{{"dedupe/key_fields", "[]"}},
       "refused: min_items /dedupe/key_fields: key_fields must contain at least one entry."},
      {{{"permissions/auto_merge", "true"}, {"permissions/require_human_merge_gate", "false"}},
       "refused: literal_false /permissions/auto_merge: permissions.auto_merge must be false."},
      {{{"permissions/require_human_merge_gate", "false"}},
       "refused: literal_true /permissions/require_human_merge_gate: permissions.require_human_merge_gate must be "
       "true."},
  };
  for (const auto& c : cases) {
    const std::string text = policy_text(c.edits);
    EXPECT_EQ(lint_outcome(text), c.outcome) << text;
  }
}

// One policy can give several findings, since an inconsistency doesn't end the check. Repeats are
// again treated by kind: of three sources with id `s` the second and third are reported, a runner
// listed twice in a target is compared at both positions, but an uncovered action listed twice is
// reported once.
TEST(OperationalPolicyLint, CollectsEveryConsistencyFinding) {
  // Disabled, serving `org/other` and not requiring kivlor, it clashes with the clean target in
  // three ways. It does list both target actions, so the action findings can't come from its
  // action list.
  const std::string runner_b =
      R"({"runner_id": "runner-b", "kind": "cli", "state": "disabled", "allowed_actions": ["issue-intake", "issue-to-pr"],
          "target_repos": ["org/other"], "kivlor_required": false})";
  // With `runner-b`, `ghost`, `runner-b` listed, positions 0 and 2 give a repo and a kivlor
  // finding each and position 1 is unknown. runner-a is available and supports both actions, but
  // the target no longer lists it, so both actions are reported as uncovered.
  struct Case {
    // A source with `issue-to-pr` needs a required thread and a publish mode other than `none`;
    // one with just `reply-only` and `pr-review` passes without either. Making the only source's
    // thread optional also breaks the final-update outcome, hence two findings there.
    std::vector<Edit> edits;
    // Kivlor is compared one way: a target that doesn't require it accepts a runner that does, so
    // that case reports the mutation rule alone. An unknown owner route gives no repo mismatch as
    // well.
    std::string outcome;
  } cases[] = {
      {{{"sources", R"([{"source_id": "s", "provider": "p", "allowed_locators": ["l"], "allowed_actions": ["pr-review"],
          "source_thread": {"required": true, "publish_mode": "reply", "missing_behavior": "fail_closed"}},
          {"source_id": "s", "provider": "p", "allowed_locators": ["l"], "allowed_actions": ["reply-only", "pr-review"],
          "source_thread": {"required": false, "publish_mode": "none", "missing_behavior": "fail_closed"}},
          {"source_id": "s", "provider": "p", "allowed_locators": ["l"], "allowed_actions": ["issue-to-pr"],
          "source_thread": {"required": true, "publish_mode": "none", "missing_behavior": "fail_closed"}}])"}},
       "findings: duplicate_id /sources/1/source_id; duplicate_id /sources/2/source_id; source_thread_required "
       "/sources/2/source_thread;"},
      {{{"targets/0/default_owner_route", "\"team-x\""}}, "findings: unknown_owner_route /targets/0/default_owner_route;"},
      {{{"owner_routes/0/target_repos", R"(["org/other"])"}},
       "findings: owner_route_target_mismatch /targets/0/default_owner_route;"},
      {{{"runners/1", R"({"runner_id": "runner-a", "kind": "cli", "state": "available", "allowed_actions": ["pr-review"],
          "target_repos": ["org/repo"], "kivlor_required": true})"}},
       "findings: duplicate_id /runners/1/runner_id;"},
      {{{"targets/1", R"({"repo": "org/repo", "runner_ids": ["runner-a"], "allowed_actions": ["issue-intake"],
          "default_owner_route": "team-core", "kivlor_required": true})"}},
       "findings: duplicate_id /targets/1/repo;"},
      // A disabled runner covers nothing but is still compared; each position of a repeated id is.
      {{{"runners/1", runner_b},
        {"targets/0/runner_ids", R"(["runner-b", "ghost", "runner-b"])"},
        {"targets/0/allowed_actions", R"(["issue-to-pr", "issue-intake", "issue-to-pr"])"}},
       "findings: runner_target_mismatch /targets/0/runner_ids/0; runner_kivlor_mismatch /targets/0/runner_ids/0; "
       "unknown_runner /targets/0/runner_ids/1; runner_target_mismatch /targets/0/runner_ids/2; "
       "runner_kivlor_mismatch /targets/0/runner_ids/2; target_action_without_runner /targets/0/allowed_actions; "
       "target_action_without_runner /targets/0/allowed_actions;"},
      {{{"targets/0/kivlor_required", "false"}}, "findings: mutation_without_kivlor /permissions/mutate_target_repo;"},
      {{{"sources/0/source_thread/required", "false"}},
       "findings: source_thread_required /sources/0/source_thread; outcome_without_source_thread "
       "/outcomes/publish_final_source_thread_update;"},
      {{{"outcomes/verification_required", "false"}},
       "findings: source_issue_closure_without_verification /outcomes/close_source_issue;"},
  };
  for (const auto& c : cases) {
    const std::string text = policy_text(c.edits);
    EXPECT_EQ(lint_outcome(text), c.outcome) << text;
  }
}

TEST(OperationalPolicyLint, SummarizesSourcesRunnersAndTargets) {
  // runner-m lists `pr-review` but is in maintenance, and runner-a is available but lacks it, so
  // no available runner of the target supports that action.
  auto policy = read_operational_policy(policy_text(
      {{"runners/1", R"({"runner_id": "runner-m", "kind": "agent", "state": "maintenance", "allowed_actions": ["pr-review"],
          "target_repos": ["org/repo"], "kivlor_required": true})"},
       {"targets/0/runner_ids", R"(["runner-a", "runner-m", "runner-a", "ghost"])"},
       {"targets/0/allowed_actions", R"(["pr-review", "issue-intake", "pr-review"])"},
       {"owner_routes/0/owners", R"(["alice", "bob"])"}}));
  ASSERT_TRUE(policy.has_value()) << policy.error().to_string();
  auto report = validate_operational_policy(*policy);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->targets.size(), 1u);
  const auto& target = report->targets[0];
  // Four listed positions give 2: runner-a counts at both of its positions, while runner-m is in
  // maintenance and `ghost` is not declared.
  EXPECT_EQ(target.available_runner_count, 2u);
  // Counted through the default route team-core, whose owners are now alice and bob.
  EXPECT_EQ(target.owner_count, 2u);
  EXPECT_EQ(report->sources[0].locator_count, 1u);
  EXPECT_EQ(report->runners[1].state, OperationalPolicyRunnerState::kMaintenance);
  // Findings make the report invalid, but its summaries are filled in all the same.
  EXPECT_FALSE(report->valid);
  // `pr-review` is listed twice but adds one finding, and runner-a covers `issue-intake`, so with
  // `ghost` the total is two.
  ASSERT_EQ(report->findings.size(), 2u);
  // Compares the message too, which lint_outcome leaves out. `ghost` is the fourth listed runner,
  // hence index 3.
  EXPECT_EQ(report->findings[0], new_policy_finding("unknown_runner", "/targets/0/runner_ids/3",
                                                    "target 'org/repo' references unknown runner 'ghost'."));
  EXPECT_EQ(report->findings[1],
            new_policy_finding("target_action_without_runner", "/targets/0/allowed_actions",
                               "target 'org/repo' allows 'pr-review' but no available runner supports it."));
}

}  // namespace
}  // namespace zelk::kernel
