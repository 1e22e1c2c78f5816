/*
 * Builds the JSON record of the authority a local skill run asked for and received. The auth
 * declaration is first read into a requirement and a scope admission, which the request and
 * credential sections then share so that they agree with each other. Sandbox facts are merged from
 * run metadata and the skill's declaration, with metadata preferred field by field. Optional
 * values without content are mostly left out instead of being written as null.
 */
#include "zelk/kernel/authority_proof.h"

#include "zelk/base/digest.h"
#include "zelk/kernel/policy_decision.h"
#include "zelk/base/unicode.h"

namespace zelk::kernel {

namespace {

using base::JsonObject;
using base::JsonValue;

// Text made up only of white space counts as absent; other text comes back without its surrounding
// white space.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text || base::trim_unicode(*text).empty()) return std::nullopt;
  return std::string(base::trim_unicode(*text));
}

// Passes a null object through as null, so a lookup in a missing section needs no check by the
// caller. The result points into `object` and is valid only as long as that value is.
const JsonValue* metadata_object(const JsonValue* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const JsonValue* value = object->find(key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<std::string> metadata_text(const JsonValue* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const JsonValue* value = object->find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return trimmed_non_blank(value->as_string());
}

// Accepts JSON booleans only: the text "true" or the number 1 counts as absent, which lets the
// declared value take over where there is one.
std::optional<bool> metadata_bool(const JsonValue* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const JsonValue* value = object->find(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

template <typename T>
void put(JsonObject& object, std::string_view key, const std::optional<T>& value) {
  if (value) object.emplace(std::string(key), JsonValue(*value));
}

// Used for both the "requested" and the "credential_material" sections, so the target members have
// the same names and the same rule for blank text in each.
void put_requirement_target(JsonObject& object, const ConnectedAuthRequirement& requirement) {
  put(object, "scope_family", non_blank(requirement.scope_family));
  if (requirement.authority_kind) {
    object.emplace("authority_kind", std::string(authority_kind_name(*requirement.authority_kind)));
  }
  put(object, "target_repo", non_blank(requirement.target_repo));
  put(object, "target_locator", non_blank(requirement.target_locator));
}

// Tries three cases in order: a credential envelope gives "resolved", no requirement gives
// "not_requested", and a requirement without an envelope gives "denied" or "not_resolved". The
// envelope comes first, so its facts are reported even when the auth declaration asks for nothing.
JsonValue credential_material(const BuildAuthorityProofOptions& options,
                              const std::optional<ConnectedAuthRequirement>& requirement,
                              const ScopeAdmission& admission) {
  JsonObject material;
  if (options.credential) {
    const CredentialEnvelope& envelope = *options.credential;
    material.emplace("status", "resolved");
    material.emplace("grant_id", envelope.grant_id);
    material.emplace("provider", envelope.provider);
    material.emplace("provider_reference", envelope.provider_reference);
    material.emplace("scopes", json_string_array(envelope.scopes));
    if (envelope.grant_reference) {
      const CredentialGrantReference& reference = *envelope.grant_reference;
      JsonObject ref;
      ref.emplace("grant_id", reference.grant_id);
      ref.emplace("scope_family", reference.scope_family);
      ref.emplace("authority_kind", std::string(authority_kind_name(reference.authority_kind)));
      put(ref, "target_repo", reference.target_repo);
      put(ref, "target_locator", reference.target_locator);
      material.emplace("grant_reference", std::move(ref));
    }
    // Only the SHA-256 digest of the material reference is written; the reference itself must stay
    // out of the document.
    material.emplace("material_ref_hash", base::sha256_hex(envelope.material_ref));
    return material;
  }
  if (!requirement) {
    material.emplace("status", "not_requested");
    return material;
  }
  // An allowed admission without an envelope is "not_resolved": a grant matched, but no credential
  // was handed over.
  material.emplace("status", admission.status == ScopeAdmissionStatus::kDeny ? "denied" : "not_resolved");
  put(material, "grant_id", admission.grant_id);
  material.emplace("provider", requirement->provider);
  material.emplace("scopes", json_string_array(scope_set(requirement->scopes)));
  put_requirement_target(material, *requirement);
  return material;
}

// The sandbox section, or nothing when no profile is known.
std::optional<JsonObject> sandbox_section(const BuildAuthorityProofOptions& options) {
  // Metadata that is not an object is treated like missing metadata. The pointer refers into
  // `options`, which outlives this call.
  const JsonValue* metadata =
      options.sandbox_metadata && options.sandbox_metadata->is_object() ? &*options.sandbox_metadata : nullptr;
  const AuthorityProofSandboxDeclaration declared =
      options.sandbox_declaration.value_or(AuthorityProofSandboxDeclaration{});
  // The profile decides whether the section exists at all. If metadata has a blank profile and the
  // declaration says "readonly", the result is "readonly"; if neither has text, the other sandbox
  // facts are dropped too.
  std::optional<std::string> profile = metadata_text(metadata, "profile");
  if (!profile) profile = trimmed_non_blank(declared.profile);
  if (!profile) return std::nullopt;

  JsonObject sandbox;
  sandbox.emplace("profile", *profile);
  std::optional<std::string> cwd_policy = metadata_text(metadata, "cwd_policy");
  if (!cwd_policy) cwd_policy = trimmed_non_blank(declared.cwd_policy);
  put(sandbox, "cwd_policy", cwd_policy);
  std::optional<bool> require_enforcement = metadata_bool(metadata, "require_enforcement");
  // Tests whether a value is present, not whether it is true, so an explicit false in the metadata
  // is kept over a declared true.
  if (!require_enforcement) require_enforcement = declared.require_enforcement;
  put(sandbox, "require_enforcement", require_enforcement);

  const JsonValue* network_meta = metadata_object(metadata, "network");
  JsonObject network;
  std::optional<bool> declared_network = metadata_bool(network_meta, "declared");
  if (!declared_network) declared_network = declared.network;
  put(network, "declared", declared_network);
  put(network, "enforcement", metadata_text(network_meta, "enforcement"));
  // Subsections are added only when they hold something, so a reader never meets an empty
  // "network", "filesystem" or "runtime" object.
  if (!network.empty()) sandbox.emplace("network", std::move(network));

  // The declaration has no filesystem or runtime facts, so these two subsections come from the
  // metadata alone.
  const JsonValue* filesystem_meta = metadata_object(metadata, "filesystem");
  JsonObject filesystem;
  put(filesystem, "enforcement", metadata_text(filesystem_meta, "enforcement"));
  put(filesystem, "readonly_paths", metadata_bool(filesystem_meta, "readonly_paths"));
  put(filesystem, "writable_paths_enforced", metadata_bool(filesystem_meta, "writable_paths_enforced"));
  put(filesystem, "private_tmp", metadata_bool(filesystem_meta, "private_tmp"));
  if (!filesystem.empty()) sandbox.emplace("filesystem", std::move(filesystem));

  const JsonValue* runtime_meta = metadata_object(metadata, "runtime");
  JsonObject runtime;
  put(runtime, "enforcer", metadata_text(runtime_meta, "enforcer"));
  put(runtime, "reason", metadata_text(runtime_meta, "reason"));
  if (!runtime.empty()) sandbox.emplace("runtime", std::move(runtime));

  const JsonValue* approval_meta = metadata_object(metadata, "approval");
  std::optional<bool> required = metadata_bool(approval_meta, "required");
  // Always written, unlike its neighbours. Without a boolean in the metadata it follows from the
  // profile: true for "unrestricted-local-dev", false for any other.
  sandbox.emplace("approval_required", required.value_or(*profile == "unrestricted-local-dev"));
  std::optional<bool> approved = metadata_bool(approval_meta, "approved");
  // The approval record fills in only when the metadata does not say; with neither, the member is
  // left out, which keeps "unknown" apart from false.
  if (!approved && options.approval) approved = options.approval->approved;
  put(sandbox, "approval_approved", approved);
  return sandbox;
}

// Fixed text that takes nothing from the options, so each proof carries the same section.
JsonValue redaction_section() {
  JsonObject redaction;
  redaction.emplace("status", "applied");
  redaction.emplace("secret_material", "omitted");
  redaction.emplace("stdout", "hashed");
  redaction.emplace("stderr", "hashed");
  redaction.emplace("metadata_secret_keys",
                    json_string_array({"token-like metadata keys", "api-key-like metadata keys",
                                       "password-like metadata keys", "client-secret-like metadata keys",
                                       "raw-secret-like metadata keys"}));
  return redaction;
}

}  // namespace

JsonValue build_authority_proof_metadata(const BuildAuthorityProofOptions& options) {
  const std::optional<ConnectedAuthRequirement> requirement = connected_auth_requirement(options.auth);
  // An admission supplied by the caller is recorded as it stands. Otherwise one is worked out from
  // the same auth declaration and grants, with bare wildcard scopes not trusted.
  const ScopeAdmission admission =
      options.scope_admission ? *options.scope_admission
                              : build_local_scope_admission(options.auth, options.grants,
                                                            {std::nullopt, options.connected_auth_checked_at, false});
  const std::optional<JsonObject> sandbox = sandbox_section(options);

  JsonObject requested;
  // Tells a skill that asked for connected auth without scopes from one that asked for none, since
  // both have an empty scope list.
  requested.emplace("connected_auth", requirement.has_value());
  requested.emplace("scopes", json_string_array(requirement ? scope_set(requirement->scopes)
                                                            : std::vector<std::string>{}));
  requested.emplace("mutating", options.mutating.value_or(false));
  if (requirement) put_requirement_target(requested, *requirement);
  // Repeats the merged profile, not the declared one. The lookup cannot miss, because
  // sandbox_section returns an object only after adding "profile".
  if (sandbox) requested.emplace("sandbox_profile", sandbox->at("profile"));

  JsonObject proof;
  proof.emplace("schema_version", "zelk.authority-proof.v1");
  put(proof, "run_id", non_blank(options.run_id));
  proof.emplace("skill_name", options.skill_name);
  proof.emplace("source_type", options.source_type);
  proof.emplace("requested", std::move(requested));
  proof.emplace("scope_admission", write_scope_admission(admission));
  proof.emplace("credential_material", credential_material(options, requirement, admission));
  if (sandbox) proof.emplace("sandbox", *sandbox);
  if (options.approval) {
    const AuthorityProofApprovalGate& gate = options.approval->gate;
    JsonObject approval;
    approval.emplace("gate_id", gate.id);
    // The gate type is always present, with "unspecified" standing in, whereas a blank reason is
    // left out.
    approval.emplace("gate_type", gate.type.value_or("unspecified"));
    approval.emplace("decision", options.approval->approved ? "approved" : "denied");
    put(approval, "reason", non_blank(gate.reason));
    proof.emplace("approval_gate", std::move(approval));
  }
  proof.emplace("redaction", redaction_section());
  JsonObject doc;
  doc.emplace("authority_proof", std::move(proof));
  return doc;
}

}  // namespace zelk::kernel
