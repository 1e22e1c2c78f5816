// The authority-proof document of a local skill run: what authority it asked
// for, how its scopes were admitted, which credential material reached it
// (identified by digest, never carried), its sandbox, approval and redaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/connected_auth.h"
#include "zelk/kernel/credential_binding.h"

namespace zelk::kernel {

// Sandbox facts as the skill declared them; texts are not checked against the enumerations.
struct AuthorityProofSandboxDeclaration {
  std::optional<std::string> profile;
  std::optional<std::string> cwd_policy;
  std::optional<bool> network;
  std::optional<bool> require_enforcement;
};

struct AuthorityProofApprovalGate {
  std::string id;
  std::optional<std::string> type;
  std::optional<std::string> reason;
};

struct AuthorityProofApproval {
  AuthorityProofApprovalGate gate;
  bool approved = false;
};

struct BuildAuthorityProofOptions {
  std::optional<std::string> run_id;
  std::optional<std::string> connected_auth_checked_at;
  std::string skill_name;
  std::string source_type;
  std::optional<base::JsonValue> auth;
  std::vector<LocalAdmissionGrant> grants;
  std::optional<ScopeAdmission> scope_admission;
  std::optional<CredentialEnvelope> credential;
  std::optional<AuthorityProofSandboxDeclaration> sandbox_declaration;
  std::optional<base::JsonValue> sandbox_metadata;
  std::optional<AuthorityProofApproval> approval;
  std::optional<bool> mutating;
};

// The {"authority_proof": {...}} document ("zelk.authority-proof.v1"). Never fails.
base::JsonValue build_authority_proof_metadata(const BuildAuthorityProofOptions& options);

}  // namespace zelk::kernel
