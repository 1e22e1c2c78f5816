// Checks that resolved credential material is bound to exactly the grant the
// scope admission admitted, and that material arrives only when it is needed.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/connected_auth.h"
#include "zelk/kernel/policy_decision.h"

namespace zelk::kernel {

// The targeted grant a credential is bound to.
struct CredentialGrantReference {
  std::string grant_id;
  std::string scope_family;
  AuthorityKind authority_kind = AuthorityKind::kReadOnly;
  std::optional<std::string> target_repo;
  std::optional<std::string> target_locator;
};

// The envelope's schema; its only value is "zelk.credential-envelope.v1".
enum class CredentialEnvelopeKind { kV1 };
std::span<const std::string_view> json_enum_names(CredentialEnvelopeKind);

// Describes delivered credential material without carrying it.
struct CredentialEnvelope {
  CredentialEnvelopeKind kind = CredentialEnvelopeKind::kV1;
  std::string grant_id;
  std::string provider;
  std::string auth_mode;
  std::string material_kind;
  std::string provider_reference;
  std::vector<std::string> scopes;
  std::optional<CredentialGrantReference> grant_reference;
  std::string material_ref;
};

struct CredentialBindingRequest {
  std::optional<base::JsonValue> auth;
  std::vector<LocalAdmissionGrant> grants;
  ScopeAdmission scope_admission;
  std::optional<CredentialEnvelope> credential;
};

// Allows when the envelope matches the admitted grant (or no material was
// needed and none came); a denial lists every mismatch in check order.
PolicyDecision validate_credential_binding(const CredentialBindingRequest& request);

}  // namespace zelk::kernel
