/*
 * Reads a skill's free-form auth declaration into a requirement, looks for an operator grant that
 * satisfies it at a given moment, and records the outcome. build_local_scope_admission ties these
 * steps together: no requirement means allow, and otherwise the first matching grant decides.
 * Matching is strict, so a missing or unreadable check time, expiry or status leaves a grant
 * unmatched. The time is passed in as text and no clock is read, which makes the answer depend on
 * the arguments alone.
 */
#include "zelk/kernel/connected_auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/kernel/policy_decision.h"
#include "zelk/kernel/rfc3339.h"
#include "zelk/base/unicode.h"

namespace zelk::kernel {

namespace {

// Each table is indexed by the enumerator's value, so its order must follow the enum in the
// header: kDestructive is 2 and gives "destructive". A new enumerator needs its name at the same
// position.
constexpr std::string_view kAuthorityKindNames[] = {"read_only", "constructive", "destructive"};
constexpr std::string_view kGrantStatusNames[] = {"active", "revoked"};
constexpr std::string_view kScopeAdmissionStatusNames[] = {"allow", "deny"};

std::optional<std::string> member_text(const base::JsonValue& object, std::string_view key) {
  const base::JsonValue* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Treats an empty text like an absent one, for deciding whether a requirement or a grant names a
// target.
bool present_non_empty(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

std::vector<std::string> without_empty(std::vector<std::string> texts) {
  std::erase_if(texts, [](const std::string& t) { return t.empty(); });
  return texts;
}

bool grant_untargeted(const LocalAdmissionGrant& grant) {
  return !present_non_empty(grant.scope_family) && !grant.authority_kind.has_value() &&
         !present_non_empty(grant.target_repo) && !present_non_empty(grant.target_locator);
}

// Every condition must hold; the first that fails rejects the grant. Provider names are compared
// exactly, and an unset status is rejected like a revoked one.
bool grant_matches(const ConnectedAuthRequirement& requirement, const LocalAdmissionGrant& grant,
                   const std::optional<Rfc3339Instant>& checked_at, bool wildcard_trusted) {
  if (grant.provider != requirement.provider) return false;
  if (grant.status != GrantStatus::kActive) return false;
  if (!grant.expires_at || !checked_at) return false;
  const std::optional<Rfc3339Instant> expires = parse_rfc3339_instant(*grant.expires_at);
  // The expiry is exclusive and the start below inclusive: a grant valid from 10:00 to 11:00
  // matches at 10:00 but no longer at 11:00.
  if (!expires || !(*checked_at < *expires)) return false;
  // A start time is optional, but one that is present and cannot be parsed rejects the grant
  // instead of being ignored.
  if (grant.not_before) {
    const std::optional<Rfc3339Instant> not_before = parse_rfc3339_instant(*grant.not_before);
    if (!not_before || *checked_at < *not_before) return false;
  }
  // A requirement without scopes skips this check, so even a grant with no scopes can satisfy it.
  if (!requirement.scopes.empty()) {
    if (grant.scopes.empty()) return false;
    const BareWildcard wildcard = wildcard_trusted ? BareWildcard::kCoversAll : BareWildcard::kCoversNothing;
    for (const std::string& scope : requirement.scopes) {
      if (!scopes_cover(grant.scopes, scope, wildcard)) return false;
    }
  }
  // A targeted grant does not serve an untargeted requirement, so narrow authority is not spent on
  // a general request. In the targeted case all four members must be equal, and an absent member
  // does not equal an empty text.
  if (!requirement.targeted()) return grant_untargeted(grant);
  return grant.scope_family == requirement.scope_family && grant.authority_kind == requirement.authority_kind &&
         grant.target_repo == requirement.target_repo && grant.target_locator == requirement.target_locator;
}


}  // namespace

// The argument only selects the overload by type; its value is not used.
std::span<const std::string_view> json_enum_names(AuthorityKind) { return kAuthorityKindNames; }
std::span<const std::string_view> json_enum_names(GrantStatus) { return kGrantStatusNames; }
std::span<const std::string_view> json_enum_names(ScopeAdmissionStatus) { return kScopeAdmissionStatusNames; }

std::string_view authority_kind_name(AuthorityKind kind) { return kAuthorityKindNames[static_cast<size_t>(kind)]; }

std::optional<AuthorityKind> parse_authority_kind(std::string_view name) {
  for (size_t i = 0; i < std::size(kAuthorityKindNames); ++i) {
    if (kAuthorityKindNames[i] == name) return static_cast<AuthorityKind>(i);
  }
  return std::nullopt;
}

bool ConnectedAuthRequirement::targeted() const {
  return authority_kind.has_value() || present_non_empty(scope_family) || present_non_empty(target_repo) ||
         present_non_empty(target_locator);
}

// Anything that is neither absent, null, false nor an object, such as true or a text, still yields
// a requirement, with provider "unknown" and no scopes. An unclear declaration therefore asks for
// a grant instead of passing as no auth.
std::optional<ConnectedAuthRequirement> connected_auth_requirement(const std::optional<base::JsonValue>& auth) {
  if (!auth || auth->is_null()) return std::nullopt;
  if (auth->is_bool() && !auth->as_bool()) return std::nullopt;
  ConnectedAuthRequirement requirement;
  requirement.provider = "unknown";
  if (!auth->is_object()) return requirement;
  const std::optional<std::string> type = member_text(*auth, "type");
  // An absent type equals none of these texts, so an object without one goes on to become a
  // requirement.
  if (type == "local" || type == "none" || type == "env") return std::nullopt;
  // The provider falls back to the type: {"type": "oauth"} gives "oauth", and an object with
  // neither keeps "unknown".
  if (std::optional<std::string> provider = member_text(*auth, "provider")) {
    requirement.provider = *provider;
  } else if (type) {
    requirement.provider = *type;
  }
  if (const base::JsonValue* scopes = auth->find("scopes"); scopes != nullptr && scopes->is_array()) {
    for (const base::JsonValue& scope : scopes->as_array()) {
      if (scope.is_string()) requirement.scopes.push_back(scope.as_string());
    }
  }
  requirement.scope_family = member_text(*auth, "scope_family");
  if (std::optional<std::string> kind = member_text(*auth, "authority_kind")) {
    requirement.authority_kind = parse_authority_kind(*kind);
  }
  requirement.target_repo = member_text(*auth, "target_repo");
  requirement.target_locator = member_text(*auth, "target_locator");
  return requirement;
}

// The result points into `grants`, so it is valid only while that vector lives unchanged.
const LocalAdmissionGrant* find_matching_grant(const ConnectedAuthRequirement& requirement,
                                               const std::vector<LocalAdmissionGrant>& grants,
                                               const std::optional<std::string>& checked_at, bool wildcard_trusted) {
  // Parsed once for the whole list; a time that is missing or unreadable stays empty and makes
  // grant_matches refuse each grant.
  const std::optional<Rfc3339Instant> instant =
      checked_at ? parse_rfc3339_instant(*checked_at) : std::optional<Rfc3339Instant>{};
  for (const LocalAdmissionGrant& grant : grants) {
    if (grant_matches(requirement, grant, instant, wildcard_trusted)) return &grant;
  }
  return nullptr;
}

ScopeAdmission build_local_scope_admission(const std::optional<base::JsonValue>& auth,
                                           const std::vector<LocalAdmissionGrant>& grants,
                                           const LocalScopeAdmissionOptions& options) {
  ScopeAdmission admission;
  const std::optional<ConnectedAuthRequirement> requirement = connected_auth_requirement(auth);
  if (!requirement) {
    admission.status = ScopeAdmissionStatus::kAllow;
    admission.decision_summary = "no connected auth requested";
    return admission;
  }
  // Set before the denials below, so a refused admission still shows what was asked for.
  admission.requested_scopes = without_empty(scope_set(requirement->scopes));
  // This answer comes before the grants are looked at, so its reason does not reveal whether one
  // would have matched.
  if (options.denied_before_grant_resolution.value_or(false)) {
    admission.status = ScopeAdmissionStatus::kDeny;
    admission.reasons = std::vector<std::string>{"structural policy denied before connected auth grant resolution"};
    admission.decision_summary = "structural policy denied before grant resolution";
    return admission;
  }
  const LocalAdmissionGrant* grant =
      find_matching_grant(*requirement, grants, options.connected_auth_checked_at, options.wildcard_scopes_trusted);
  if (grant == nullptr) {
    admission.status = ScopeAdmissionStatus::kDeny;
    admission.reasons =
        std::vector<std::string>{fmt::format("connected auth grant required for provider '{}'", requirement->provider)};
    admission.decision_summary = "no matching active grant resolved";
    return admission;
  }
  admission.status = ScopeAdmissionStatus::kAllow;
  // Lists the grant's whole scope set, not just the part the skill requested.
  admission.granted_scopes = without_empty(scope_set(grant->scopes));
  // A blank id is left out, but any other is stored untrimmed, so it still equals the operator's
  // text.
  if (!base::trim_unicode(grant->grant_id).empty()) admission.grant_id = grant->grant_id;
  admission.decision_summary = "matching active grant admitted";
  return admission;
}

// The two scope lists are written even when empty, while the optional members appear only when
// set: an allowed admission from the builder above has no "reasons".
base::JsonValue write_scope_admission(const ScopeAdmission& admission) {
  base::JsonObject doc;
  doc.emplace("status", std::string(kScopeAdmissionStatusNames[static_cast<size_t>(admission.status)]));
  doc.emplace("requested_scopes", json_string_array(admission.requested_scopes));
  doc.emplace("granted_scopes", json_string_array(admission.granted_scopes));
  if (admission.grant_id) doc.emplace("grant_id", *admission.grant_id);
  if (admission.reasons) doc.emplace("reasons", json_string_array(*admission.reasons));
  if (admission.decision_summary) doc.emplace("decision_summary", *admission.decision_summary);
  return doc;
}

}  // namespace zelk::kernel
