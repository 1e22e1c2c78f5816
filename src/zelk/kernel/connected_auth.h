// Connected-auth requirements read from a skill's auth declaration, operator
// grants matched against them at a given moment, and the scope admission
// record that says which grant, if any, admits the skill.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"

namespace zelk::kernel {

enum class AuthorityKind { kReadOnly, kConstructive, kDestructive };
// "read_only", "constructive", "destructive".
std::string_view authority_kind_name(AuthorityKind kind);
std::optional<AuthorityKind> parse_authority_kind(std::string_view name);

enum class GrantStatus { kActive, kRevoked };
std::span<const std::string_view> json_enum_names(AuthorityKind);
std::span<const std::string_view> json_enum_names(GrantStatus);

// One operator grant for connected authentication.
struct LocalAdmissionGrant {
  std::string grant_id;
  std::string provider;
  std::vector<std::string> scopes;
  std::optional<GrantStatus> status;
  std::optional<std::string> not_before;
  std::optional<std::string> expires_at;
  std::optional<std::string> scope_family;
  std::optional<AuthorityKind> authority_kind;
  std::optional<std::string> target_repo;
  std::optional<std::string> target_locator;
};

// What a skill's auth declaration asks of the operator's grants.
struct ConnectedAuthRequirement {
  std::string provider;
  std::vector<std::string> scopes;
  std::optional<std::string> scope_family;
  std::optional<std::string> target_repo;
  std::optional<std::string> target_locator;
  std::optional<AuthorityKind> authority_kind;

  // Targeted: an authority kind, or a non-empty scope family, repository or locator.
  bool targeted() const;
};

// The requirement of a free-form auth declaration: none for absent, null,
// false and objects typed "local", "none" or "env"; provider "unknown" when
// no provider can be read. Members of the wrong JSON type count as absent.
std::optional<ConnectedAuthRequirement> connected_auth_requirement(const std::optional<base::JsonValue>& auth);

// The first grant, in list order, that admits `requirement` at `checked_at`
// (an RFC 3339 text; a missing or unparsable time matches nothing). A bare
// "*" grant scope covers everything only when `wildcard_trusted`.
const LocalAdmissionGrant* find_matching_grant(const ConnectedAuthRequirement& requirement,
                                               const std::vector<LocalAdmissionGrant>& grants,
                                               const std::optional<std::string>& checked_at, bool wildcard_trusted);

enum class ScopeAdmissionStatus { kAllow, kDeny };
std::span<const std::string_view> json_enum_names(ScopeAdmissionStatus);

// The outcome of a scope admission, also read back as an input record.
struct ScopeAdmission {
  ScopeAdmissionStatus status = ScopeAdmissionStatus::kDeny;
  std::vector<std::string> requested_scopes;
  std::vector<std::string> granted_scopes;
  std::optional<std::string> grant_id;
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::string> decision_summary;
};

struct LocalScopeAdmissionOptions {
  std::optional<bool> denied_before_grant_resolution;
  std::optional<std::string> connected_auth_checked_at;
  bool wildcard_scopes_trusted = false;
};

// Decides which grant admits the skill. Empty scope texts are left out of the
// written scope lists so the answer reads back as a scope admission input.
ScopeAdmission build_local_scope_admission(const std::optional<base::JsonValue>& auth,
                                           const std::vector<LocalAdmissionGrant>& grants,
                                           const LocalScopeAdmissionOptions& options);

// The admission as a document with snake_case members; absent members left out.
base::JsonValue write_scope_admission(const ScopeAdmission& admission);

}  // namespace zelk::kernel
