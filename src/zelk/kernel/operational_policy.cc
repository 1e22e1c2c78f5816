/*
 * Turns the JSON text of an operational policy into an OperationalPolicy. The read starts from the
 * text, with the root table listing the sources, runners, routes, targets and the remaining
 * sections, and further tables describing the records of those sections. Closed vocabularies are
 * kept as word lists that the enum overloads hand out, and one codec of its own reads the
 * free-form adapter map. The tables here are built without the `skip_unknown()` argument that the
 * kernel input tables pass, so the spec's default treatment applies to unlisted members.
 */
#include "zelk/kernel/operational_policy.h"

#include <array>
#include <utility>

#include "zelk/base/record.h"

namespace zelk::kernel {
namespace {

using base::defaulted;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;

// The overloads below hand out only words, without enumerator values, so a word can be matched to
// its enumerator by position alone. Keep each list in the order of its enum; swapping two words
// would silently swap their meanings.
constexpr std::array<std::string_view, 1> kSchemaWords = {kOperationalPolicySchema};
// Positions count from zero, so "issue-to-pr" is entry 3 and "merge-assist" entry 7. The size is
// written out: a ninth word without raising it fails to compile, but raising it without adding a
// word compiles and leaves an empty last word. These words use hyphens, while the multi-word
// entries below use underscores.
constexpr std::array<std::string_view, 8> kActionWords = {"reply-only",    "issue-intake", "work-plan", "issue-to-pr",
                                                          "manual-review", "pr-review",    "pr-fix-up", "merge-assist"};
constexpr std::array<std::string_view, 3> kRunnerStateWords = {"available", "disabled", "maintenance"};
constexpr std::array<std::string_view, 3> kDedupeStrategyWords = {"source_fingerprint", "provider_search", "branch"};
constexpr std::array<std::string_view, 3> kOnDuplicateWords = {"reuse", "comment", "block"};
constexpr std::array<std::string_view, 3> kCloseSourceIssueWords = {"never", "when_verified", "when_terminal"};
constexpr std::array<std::string_view, 3> kPublishModeWords = {"reply", "comment", "none"};
constexpr std::array<std::string_view, 1> kMissingBehaviorWords = {"fail_closed"};

// `adapter_policy`: a map whose member names must not be empty; the later of
// two equal names wins.
struct AdapterPolicyCodec {
  using Value = std::map<std::string, base::JsonValue>;

  static ReadResult<Value> read(base::JsonReader& r) {
    // A value that cannot be opened as a map returns here at once. Nothing has been opened yet, so
    // `close_map` is not called on this path.
    if (auto o = base::open_map(r); !o) return std::unexpected(std::move(o.error()));
    Value out;
    // Starts out as success and receives the first failure inside the loop. Failures break out
    // instead of returning, so that every map that was opened also passes through `close_map`.
    ReadResult<void> members;
    // `first` is true for the opening pass only, which tells the reader whether it stands before
    // the first member or after an earlier one.
    for (bool first = true;; first = false) {
      auto more = r.next_member(first);
      if (!more) {
        members = std::unexpected(std::move(more.error()));
        break;
      }
      // A successful answer of false means the map has no more members. This is the normal way out
      // and leaves `members` as success.
      if (!*more) break;
      auto key = r.read_string();
      if (!key) {
        members = std::unexpected(std::move(key.error()));
        break;
      }
      // The name is checked before its colon and value are read. With {"a":1,"":2} the first pass
      // stores "a", and the second stops at the empty name without looking at the 2.
      if (key->empty()) {
        members = std::unexpected(base::read_error(std::string(base::read_messages::kStringNonEmpty)));
        break;
      }
      // The map needs a string of its own, and the copy is taken before the reader moves on to the
      // colon and the value, so it does not depend on what `read_string` answered with staying
      // unchanged.
      std::string name(*key);
      if (auto colon = r.member_colon(); !colon) {
        members = std::unexpected(std::move(colon.error()));
        break;
      }
      auto value = base::deserialize_json_value(r);
      if (!value) {
        members = std::unexpected(std::move(value.error()));
        break;
      }
      // `insert_or_assign` is what lets a repeated name replace the earlier value: {"a":1,"a":2}
      // ends with "a" holding 2. With `emplace` the first value, 1, would stay.
      out.insert_or_assign(std::move(name), std::move(*value));
    }
    // The loop's outcome is handed over rather than returned directly, and the result of this call
    // decides: on failure the partly filled `out` is dropped, on success it is returned.
    if (auto c = base::close_map(r, std::move(members)); !c) return std::unexpected(std::move(c.error()));
    return out;
  }

  // The same rule for content that is already parsed. The generic map codec reads the members
  // first and the name check follows, so an error from the codec is reported ahead of an empty
  // name, whatever their order in the document.
  static ReadResult<Value> read(const base::JsonContent& c) {
    auto map = base::MapCodec<base::JsonValueCodec>::read(c);
    if (!map) return map;
    if (map->contains("")) return std::unexpected(base::read_error(std::string(base::read_messages::kStringNonEmpty)));
    return map;
  }
};

}  // namespace

// The enum argument is unnamed and its value unused; its type picks the list. The spans point at
// namespace-scope constants, so they stay valid for the whole run. A new enum needs both a list
// and an overload here.
std::span<const std::string_view> json_enum_names(OperationalPolicySchema) { return kSchemaWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyAction) { return kActionWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyRunnerState) { return kRunnerStateWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyDedupeStrategy) { return kDedupeStrategyWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyOnDuplicate) { return kOnDuplicateWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyCloseSourceIssue) { return kCloseSourceIssueWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyPublishMode) { return kPublishModeWords; }
std::span<const std::string_view> json_enum_names(OperationalPolicyMissingBehavior) { return kMissingBehaviorWords; }

std::string_view operational_policy_action_word(OperationalPolicyAction action) { return base::enum_name(action); }

const RecordSpec<OperationalPolicySourceThreadPolicy>& json_record_spec(const OperationalPolicySourceThreadPolicy*) {
  using R = OperationalPolicySourceThreadPolicy;
  // In the first entry the outer `required` is the helper from base and `R::required` is the
  // record's own field of that name; the qualification keeps them apart. "missing_behavior" must
  // be written out even though its list holds a single word.
  static const RecordSpec<R> spec("struct OperationalPolicySourceThreadPolicy",
                                  {
                                      required<&R::required>("required"),
                                      required<&R::publish_mode>("publish_mode"),
                                      required<&R::missing_behavior>("missing_behavior"),
                                  });
  return spec;
}

// "adapter_policy" is the only entry in this file that names a codec. Dropping AdapterPolicyCodec
// from it would also drop the check for empty member names.
const RecordSpec<OperationalPolicySourceRule>& json_record_spec(const OperationalPolicySourceRule*) {
  using R = OperationalPolicySourceRule;
  static const RecordSpec<R> spec("struct OperationalPolicySourceRule",
                                  {
                                      required<&R::source_id>("source_id"),
                                      required<&R::provider>("provider"),
                                      required<&R::allowed_locators>("allowed_locators"),
                                      required<&R::allowed_actions>("allowed_actions"),
                                      required<&R::source_thread>("source_thread"),
                                      optional<&R::minimum_confidence>("minimum_confidence"),
                                      defaulted<&R::adapter_policy, AdapterPolicyCodec>("adapter_policy"),
                                  });
  return spec;
}

// All members are required, including "state", so a runner that is disabled or under maintenance
// says so explicitly rather than by omission.
const RecordSpec<OperationalPolicyRunnerRule>& json_record_spec(const OperationalPolicyRunnerRule*) {
  using R = OperationalPolicyRunnerRule;
  static const RecordSpec<R> spec("struct OperationalPolicyRunnerRule",
                                  {
                                      required<&R::runner_id>("runner_id"),
                                      required<&R::kind>("kind"),
                                      required<&R::state>("state"),
                                      required<&R::allowed_actions>("allowed_actions"),
                                      required<&R::target_repos>("target_repos"),
                                      required<&R::kivlor_required>("kivlor_required"),
                                  });
  return spec;
}

// "labels" is defaulted and "project" optional; the route id, the owners and the target repos have
// to be given.
const RecordSpec<OperationalPolicyOwnerRoute>& json_record_spec(const OperationalPolicyOwnerRoute*) {
  using R = OperationalPolicyOwnerRoute;
  static const RecordSpec<R> spec("struct OperationalPolicyOwnerRoute",
                                  {
                                      required<&R::route_id>("route_id"),
                                      required<&R::owners>("owners"),
                                      required<&R::target_repos>("target_repos"),
                                      defaulted<&R::labels>("labels"),
                                      optional<&R::project>("project"),
                                  });
  return spec;
}

// "runner_ids" and "default_owner_route" are read as plain members. The table does not look at the
// runner or route records, so it gives no assurance that the ids match any of them.
const RecordSpec<OperationalPolicyTargetRule>& json_record_spec(const OperationalPolicyTargetRule*) {
  using R = OperationalPolicyTargetRule;
  static const RecordSpec<R> spec("struct OperationalPolicyTargetRule",
                                  {
                                      required<&R::repo>("repo"),
                                      required<&R::runner_ids>("runner_ids"),
                                      required<&R::allowed_actions>("allowed_actions"),
                                      required<&R::default_owner_route>("default_owner_route"),
                                      required<&R::kivlor_required>("kivlor_required"),
                                      optional<&R::base_branch>("base_branch"),
                                  });
  return spec;
}

const RecordSpec<OperationalPolicyDedupePolicy>& json_record_spec(const OperationalPolicyDedupePolicy*) {
  using R = OperationalPolicyDedupePolicy;
  static const RecordSpec<R> spec("struct OperationalPolicyDedupePolicy",
                                  {
                                      required<&R::strategy>("strategy"),
                                      required<&R::key_fields>("key_fields"),
                                      required<&R::on_duplicate>("on_duplicate"),
                                  });
  return spec;
}

// Every switch is required, so the policy's author has to decide each one, closing the source
// issue included; no entry supplies a fallback.
const RecordSpec<OperationalPolicyOutcomePolicy>& json_record_spec(const OperationalPolicyOutcomePolicy*) {
  using R = OperationalPolicyOutcomePolicy;
  static const RecordSpec<R> spec("struct OperationalPolicyOutcomePolicy",
                                  {
                                      required<&R::observe_provider>("observe_provider"),
                                      required<&R::verification_required>("verification_required"),
                                      required<&R::close_source_issue>("close_source_issue"),
                                      required<&R::publish_final_source_thread_update>(
                                          "publish_final_source_thread_update"),
                                  });
  return spec;
}

// All three permissions must be stated. Making one optional would let a policy stay silent about
// merging or changing a repository, and callers would then have to handle that case.
const RecordSpec<OperationalPolicyAutomationPermissions>& json_record_spec(
    const OperationalPolicyAutomationPermissions*) {
  using R = OperationalPolicyAutomationPermissions;
  static const RecordSpec<R> spec("struct OperationalPolicyAutomationPermissions",
                                  {
                                      required<&R::auto_merge>("auto_merge"),
                                      required<&R::mutate_target_repo>("mutate_target_repo"),
                                      required<&R::require_human_merge_gate>("require_human_merge_gate"),
                                  });
  return spec;
}

// "created_at" is the only optional member. The section lists are required, so a policy without,
// say, any owner routes still has to carry the "owner_routes" name.
const RecordSpec<OperationalPolicy>& json_record_spec(const OperationalPolicy*) {
  using R = OperationalPolicy;
  static const RecordSpec<R> spec("struct OperationalPolicy", {
                                                                  required<&R::schema>("schema"),
                                                                  required<&R::schema_version>("schema_version"),
                                                                  required<&R::policy_id>("policy_id"),
                                                                  optional<&R::created_at>("created_at"),
                                                                  required<&R::sources>("sources"),
                                                                  required<&R::runners>("runners"),
                                                                  required<&R::owner_routes>("owner_routes"),
                                                                  required<&R::targets>("targets"),
                                                                  required<&R::dedupe>("dedupe"),
                                                                  required<&R::outcomes>("outcomes"),
                                                                  required<&R::permissions>("permissions"),
                                                              });
  return spec;
}

// Takes raw text, unlike the event readers, which take content that is already parsed. Failures
// come back in the result, so callers must check it before using the policy.
base::ReadResult<OperationalPolicy> read_operational_policy(std::string_view text) {
  return base::read_json_text<OperationalPolicy>(text);
}

}  // namespace zelk::kernel
