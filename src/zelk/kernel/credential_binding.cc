/*
 * Decides whether resolved credential material may be used with the grant that scope admission
 * settled on. The early checks test whether material, a connected auth requirement and an admitted
 * grant occur together, and each of them returns at once. The later checks compare the envelope
 * with the grant and collect the mismatches, so one denial can report several. They dereference
 * the requirement and the grant, so they rely on the early returns having run first.
 */
#include "zelk/kernel/credential_binding.h"

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::kernel {

namespace {

// Returns the entries of `wanted` that `by` does not cover, in their original order and with
// duplicates kept. The argument order sets the direction of the test: the envelope has to cover
// the request, while the grant has to cover the envelope. An empty `wanted` gives an empty result,
// which the callers read as a pass.
std::vector<std::string> uncovered(const std::vector<std::string>& wanted, const std::vector<std::string>& by) {
  std::vector<std::string> out;
  for (const std::string& scope : wanted) {
    if (!scopes_cover(by, scope, BareWildcard::kCoversNothing)) out.push_back(scope);
  }
  return out;
}

constexpr std::string_view kEnvelopeKindNames[] = {"zelk.credential-envelope.v1"};

}  // namespace

std::span<const std::string_view> json_enum_names(CredentialEnvelopeKind) { return kEnvelopeKindNames; }

PolicyDecision validate_credential_binding(const CredentialBindingRequest& request) {
  const std::optional<ConnectedAuthRequirement> requirement = connected_auth_requirement(request.auth);
  const ScopeAdmission& admission = request.scope_admission;
  // An allow status without a grant id counts as not admitted; this is what makes the later
  // `*admission.grant_id` dereferences valid.
  const bool admitted = admission.status == ScopeAdmissionStatus::kAllow && admission.grant_id.has_value();
  if (!request.credential) {
    // Absent material is denied only when the skill requires connected auth and a grant was
    // admitted. Without an admitted grant there is nothing for material to bind to, so its absence
    // is accepted.
    if (requirement && admitted) {
      return PolicyDecision::denied({"credential material was not resolved for admitted connected auth grant"});
    }
    return PolicyDecision::allowed("no credential material resolved");
  }
  if (!requirement) {
    return PolicyDecision::denied({"credential material resolved for a skill with no connected auth requirement"});
  }
  if (!admitted) {
    return PolicyDecision::denied({"credential material resolved without an admitted connected auth grant"});
  }
  const LocalAdmissionGrant* grant = nullptr;
  // If two grants share the id, the first in the list is the one compared.
  for (const LocalAdmissionGrant& candidate : request.grants) {
    if (candidate.grant_id == *admission.grant_id) {
      grant = &candidate;
      break;
    }
  }
  if (grant == nullptr) {
    return PolicyDecision::denied(
        {fmt::format("credential admission references grant '{}' that was not resolved", *admission.grant_id)});
  }

  const CredentialEnvelope& envelope = *request.credential;
  std::vector<std::string> reasons;
  if (envelope.grant_id != grant->grant_id) {
    reasons.push_back(
        fmt::format("credential grant_id '{}' does not match admitted grant '{}'", envelope.grant_id, grant->grant_id));
  }
  // Comparing the envelope with both sides also catches a requirement and a grant that disagree
  // with each other, since one provider cannot equal both.
  if (envelope.provider != requirement->provider || envelope.provider != grant->provider) {
    reasons.push_back(fmt::format("credential provider '{}' does not match admitted provider '{}'", envelope.provider,
                                  grant->provider));
  }
  if (std::vector<std::string> missing = uncovered(admission.requested_scopes, envelope.scopes); !missing.empty()) {
    reasons.push_back(
        fmt::format("credential scopes do not include admitted request scope(s): {}", join_texts(missing)));
  }
  if (std::vector<std::string> excess = uncovered(envelope.scopes, grant->scopes); !excess.empty()) {
    reasons.push_back(fmt::format("credential scopes exceed admitted grant scope(s): {}", join_texts(excess)));
  }
  // Scope family and authority kind must both be present before the targeted branch dereferences
  // them. A grant with just one of them counts as untargeted, and then a reference in the envelope
  // is itself a mismatch.
  const bool targeted = non_blank(grant->scope_family).has_value() && grant->authority_kind.has_value();
  if (targeted) {
    if (!envelope.grant_reference) {
      reasons.push_back("credential grant_reference is missing for a targeted admitted grant");
    } else {
      const CredentialGrantReference& reference = *envelope.grant_reference;
      if (reference.grant_id != grant->grant_id) {
        reasons.push_back("credential grant_reference.grant_id does not match admitted grant");
      }
      if (reference.scope_family != *grant->scope_family) {
        reasons.push_back("credential grant_reference.scope_family does not match admitted grant");
      }
      if (reference.authority_kind != *grant->authority_kind) {
        reasons.push_back("credential grant_reference.authority_kind does not match admitted grant");
      }
      // The optionals are compared whole: absent on both sides agrees, absent on one side only is
      // a mismatch. The locator check below follows the same rule.
      if (reference.target_repo != non_blank(grant->target_repo)) {
        reasons.push_back("credential grant_reference.target_repo does not match admitted grant");
      }
      if (reference.target_locator != non_blank(grant->target_locator)) {
        reasons.push_back("credential grant_reference.target_locator does not match admitted grant");
      }
    }
  } else if (envelope.grant_reference) {
    reasons.push_back("credential grant_reference is present but the admitted grant is not targeted");
  }
  if (reasons.empty()) return PolicyDecision::allowed("credential material matches admitted grant");
  return PolicyDecision::denied(std::move(reasons));
}

}  // namespace zelk::kernel
