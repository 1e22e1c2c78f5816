// The record tables of the admission records in kernel input documents:
// sandbox declarations, grants, scope admissions, credentials, local skills,
// retry policies and graph-step scopes.
#include "zelk/kernel/kernel_input.h"

#include <utility>

#include "zelk/base/record.h"

namespace zelk::kernel {

using base::defaulted;
using base::JsonContent;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;
using base::skip_unknown;

namespace {

// The strict counterpart of skip_unknown. It is used for ScopeAdmission, CredentialGrantReference
// and CredentialEnvelope, where a misspelt optional key such as "grantid" is reported instead of
// silently leaving the field empty.
base::RecordOptions refuse_unknown() { return base::RecordOptions{base::UnknownMembers::kRefuse, {}}; }

// A non-empty text kept as a plain string.
struct NonEmptyTextCodec {
  using Value = std::string;
  // Unlike ContentCodec in kernel_input.cc, this needs no buffering of its own, because
  // NonEmptyCodec has an overload for text as well as for content. Both routes end in unwrap, so
  // they treat a result alike.
  static ReadResult<Value> read(base::JsonReader& r) { return unwrap(base::NonEmptyCodec::read(r)); }
  static ReadResult<Value> read(const JsonContent& c) { return unwrap(base::NonEmptyCodec::read(c)); }

 private:
  // Turns the checked type into the std::string that the record fields use. The guarantee is lost
  // with the type: the text was non-empty when read, but nothing stops later code from clearing
  // the field.
  static ReadResult<Value> unwrap(ReadResult<base::NonEmptyString> v) {
    // The error has to be passed on before v is dereferenced, since a failed result holds no
    // string.
    if (!v) return std::unexpected(std::move(v.error()));
    return v->str();
  }
};
using NonEmptyListCodec = base::ListCodec<NonEmptyTextCodec>;
using OptionalNonEmptyCodec = base::OptionalCodec<NonEmptyTextCodec>;

}  // namespace

const RecordSpec<SandboxDeclaration>& json_record_spec(const SandboxDeclaration*) {
  // Only the profile must be present. The other five fields stay empty when left out, so later
  // code can tell a setting that was not given from one that was set to false or to an empty list.
  // Keys are camelCase here, while the grant and credential records use snake_case.
  static const RecordSpec<SandboxDeclaration> spec("struct SandboxDeclaration",
                                                   {
                                                       required<&SandboxDeclaration::profile>("profile"),
                                                       optional<&SandboxDeclaration::cwd_policy>("cwdPolicy"),
                                                       optional<&SandboxDeclaration::env_allowlist>("envAllowlist"),
                                                       optional<&SandboxDeclaration::network>("network"),
                                                       optional<&SandboxDeclaration::writable_paths>("writablePaths"),
                                                       optional<&SandboxDeclaration::require_enforcement>(
                                                           "requireEnforcement"),
                                                   },
                                                   skip_unknown());
  // The static lives until the program ends, so callers may keep the returned reference.
  return spec;
}

namespace input {
// Sits in namespace input, in the middle of the kernel tables, because lookup by argument searches
// the namespace of the record type. Moved outside, it would no longer be found for the options of
// AdmitSandbox.
const RecordSpec<SandboxAdmissionOptions>& json_record_spec(const SandboxAdmissionOptions*) {
  // Both keys are optional, so an empty object is accepted and leaves both flags unset.
  static const RecordSpec<SandboxAdmissionOptions> spec(
      "struct SandboxAdmissionOptions",
      {
          optional<&SandboxAdmissionOptions::approved_escalation>("approvedEscalation"),
          optional<&SandboxAdmissionOptions::skip_escalation>("skipEscalation"),
      },
      skip_unknown());
  return spec;
}
}  // namespace input

const RecordSpec<LocalAdmissionGrant>& json_record_spec(const LocalAdmissionGrant*) {
  // Takes grants more loosely than the credential records below: unknown keys are skipped and the
  // texts are read without NonEmptyTextCodec. An empty grant_id passes this table, whereas the
  // same text in a CredentialGrantReference is refused.
  static const RecordSpec<LocalAdmissionGrant> spec("struct LocalAdmissionGrant",
                                                    {
                                                        required<&LocalAdmissionGrant::grant_id>("grant_id"),
                                                        required<&LocalAdmissionGrant::provider>("provider"),
                                                        required<&LocalAdmissionGrant::scopes>("scopes"),
                                                        optional<&LocalAdmissionGrant::status>("status"),
                                                        optional<&LocalAdmissionGrant::not_before>("not_before"),
                                                        optional<&LocalAdmissionGrant::expires_at>("expires_at"),
                                                        optional<&LocalAdmissionGrant::scope_family>("scope_family"),
                                                        optional<&LocalAdmissionGrant::authority_kind>(
                                                            "authority_kind"),
                                                        optional<&LocalAdmissionGrant::target_repo>("target_repo"),
                                                        optional<&LocalAdmissionGrant::target_locator>(
                                                            "target_locator"),
                                                    },
                                                    skip_unknown());
  return spec;
}

// A strict record that reaches this unit as the "scopeAdmission" of a binding request. Unknown
// keys are refused, and the texts read through the non-empty codecs may not be blank strings of
// length zero.
const RecordSpec<ScopeAdmission>& json_record_spec(const ScopeAdmission*) {
  static const RecordSpec<ScopeAdmission> spec(
      "struct ScopeAdmission",
      {
          required<&ScopeAdmission::status>("status"),
          required<&ScopeAdmission::requested_scopes, NonEmptyListCodec>("requested_scopes"),
          required<&ScopeAdmission::granted_scopes, NonEmptyListCodec>("granted_scopes"),
          optional<&ScopeAdmission::grant_id, OptionalNonEmptyCodec>("grant_id"),
          optional<&ScopeAdmission::reasons, base::OptionalCodec<NonEmptyListCodec>>("reasons"),
          optional<&ScopeAdmission::decision_summary>("decision_summary"),
      },
      refuse_unknown());
  return spec;
}

// The three identifying members must be present, and the two targets may be left out. A target
// that is given has to be non-empty, so "target_repo": "" is an error and not another way to say
// that there is no target.
const RecordSpec<CredentialGrantReference>& json_record_spec(const CredentialGrantReference*) {
  static const RecordSpec<CredentialGrantReference> spec(
      "struct CredentialGrantReference",
      {
          required<&CredentialGrantReference::grant_id, NonEmptyTextCodec>("grant_id"),
          required<&CredentialGrantReference::scope_family, NonEmptyTextCodec>("scope_family"),
          required<&CredentialGrantReference::authority_kind>("authority_kind"),
          optional<&CredentialGrantReference::target_repo, OptionalNonEmptyCodec>("target_repo"),
          optional<&CredentialGrantReference::target_locator, OptionalNonEmptyCodec>("target_locator"),
      },
      refuse_unknown());
  return spec;
}

// The strictest table here: eight keys are required, and just grant_reference may be missing. An
// envelope that lacks, say, "material_ref" fails on reading, so code that receives a decoded
// envelope need not test for absent members.
const RecordSpec<CredentialEnvelope>& json_record_spec(const CredentialEnvelope*) {
  static const RecordSpec<CredentialEnvelope> spec(
      "struct CredentialEnvelope",
      {
          required<&CredentialEnvelope::kind>("kind"),
          required<&CredentialEnvelope::grant_id, NonEmptyTextCodec>("grant_id"),
          required<&CredentialEnvelope::provider, NonEmptyTextCodec>("provider"),
          required<&CredentialEnvelope::auth_mode, NonEmptyTextCodec>("auth_mode"),
          required<&CredentialEnvelope::material_kind, NonEmptyTextCodec>("material_kind"),
          required<&CredentialEnvelope::provider_reference, NonEmptyTextCodec>("provider_reference"),
          required<&CredentialEnvelope::scopes, NonEmptyListCodec>("scopes"),
          optional<&CredentialEnvelope::grant_reference>("grant_reference"),
          required<&CredentialEnvelope::material_ref, NonEmptyTextCodec>("material_ref"),
      },
      refuse_unknown());
  return spec;
}

// Joins the parts of a credential binding, of which only the scope admission is required. A
// missing credential is therefore valid input at this stage and has to be dealt with by the code
// that validates the binding.
const RecordSpec<CredentialBindingRequest>& json_record_spec(const CredentialBindingRequest*) {
  // Strictness is set per record and does not carry over. An unknown key beside "scopeAdmission"
  // is skipped, while one inside that object is refused by the ScopeAdmission table. Naming
  // differs in the same way: camelCase at this level, snake_case within.
  static const RecordSpec<CredentialBindingRequest> spec(
      "struct CredentialBindingRequest",
      {
          optional<&CredentialBindingRequest::auth>("auth"),
          defaulted<&CredentialBindingRequest::grants>("grants"),
          required<&CredentialBindingRequest::scope_admission>("scopeAdmission"),
          optional<&CredentialBindingRequest::credential>("credential"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<LocalScopeAdmissionOptions>& json_record_spec(const LocalScopeAdmissionOptions*) {
  // The first two members keep "not given" visible, but wildcardScopesTrusted is defaulted: once
  // decoded, a missing key looks the same as one that was sent with the default value.
  static const RecordSpec<LocalScopeAdmissionOptions> spec(
      "struct LocalScopeAdmissionOptions",
      {
          optional<&LocalScopeAdmissionOptions::denied_before_grant_resolution>("deniedBeforeGrantResolution"),
          optional<&LocalScopeAdmissionOptions::connected_auth_checked_at>("connectedAuthCheckedAt"),
          defaulted<&LocalScopeAdmissionOptions::wildcard_scopes_trusted>("wildcardScopesTrusted"),
      },
      skip_unknown());
  return spec;
}

// Only the type is required. Which of the other members make sense for a given type is not checked
// here, so a source without a command decodes without error and the admission code has to cope
// with an empty optional.
const RecordSpec<LocalAdmissionSource>& json_record_spec(const LocalAdmissionSource*) {
  static const RecordSpec<LocalAdmissionSource> spec(
      "struct LocalAdmissionSource",
      {
          required<&LocalAdmissionSource::type>("type"),
          optional<&LocalAdmissionSource::command>("command"),
          optional<&LocalAdmissionSource::args>("args"),
          optional<&LocalAdmissionSource::timeout_seconds>("timeoutSeconds"),
          optional<&LocalAdmissionSource::sandbox>("sandbox"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<LocalAdmissionSkill>& json_record_spec(const LocalAdmissionSkill*) {
  // Nests one level: "source" is an object of its own, as in {"name": "n", "source": {"type":
  // "t"}}, which is the smallest form accepted. A "type" placed next to "name" would be skipped as
  // unknown, and the read would then fail on the missing source.
  static const RecordSpec<LocalAdmissionSkill> spec("struct LocalAdmissionSkill",
                                                    {
                                                        required<&LocalAdmissionSkill::name>("name"),
                                                        required<&LocalAdmissionSkill::source>("source"),
                                                        optional<&LocalAdmissionSkill::auth>("auth"),
                                                        optional<&LocalAdmissionSkill::runtime>("runtime"),
                                                    },
                                                    skip_unknown());
  return spec;
}

const RecordSpec<LocalExecutionPolicy>& json_record_spec(const LocalExecutionPolicy*) {
  // With a single optional member and unknown keys skipped, {} is valid, and a misspelt key has
  // the same effect as leaving the flag out.
  static const RecordSpec<LocalExecutionPolicy> spec(
      "struct LocalExecutionPolicy",
      {optional<&LocalExecutionPolicy::strict_cli_tool_inline_code>("strictCliToolInlineCode")}, skip_unknown());
  return spec;
}

// No member is required, so {} decodes with the eight fields unset. The table fills in no limits
// of its own: what an absent maxTimeoutSeconds or allowedSourceTypes means is decided where the
// options are used.
const RecordSpec<LocalAdmissionOptions>& json_record_spec(const LocalAdmissionOptions*) {
  static const RecordSpec<LocalAdmissionOptions> spec(
      "struct LocalAdmissionOptions",
      {
          optional<&LocalAdmissionOptions::allowed_source_types>("allowedSourceTypes"),
          optional<&LocalAdmissionOptions::max_timeout_seconds>("maxTimeoutSeconds"),
          optional<&LocalAdmissionOptions::connected_grants>("connectedGrants"),
          optional<&LocalAdmissionOptions::connected_auth_checked_at>("connectedAuthCheckedAt"),
          optional<&LocalAdmissionOptions::skip_connected_auth>("skipConnectedAuth"),
          optional<&LocalAdmissionOptions::approved_sandbox_escalation>("approvedSandboxEscalation"),
          optional<&LocalAdmissionOptions::skip_sandbox_escalation>("skipSandboxEscalation"),
          optional<&LocalAdmissionOptions::execution_policy>("executionPolicy"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<AdmissionRetryPolicy>& json_record_spec(const AdmissionRetryPolicy*) {
  // The name given here is shorter than the C++ type. It is part of what readers can see in
  // messages, so renaming the struct is no reason to change the text.
  static const RecordSpec<AdmissionRetryPolicy> spec(
      "struct RetryPolicy", {required<&AdmissionRetryPolicy::max_attempts>("maxAttempts")}, skip_unknown());
  return spec;
}

const RecordSpec<RetryAdmissionRequest>& json_record_spec(const RetryAdmissionRequest*) {
  // Only the step id is required. A missing "retry" is allowed, but when the object is given, the
  // table above demands "maxAttempts", so "retry": {} is an error. Whether a mutating step needs
  // an idempotency key is not checked while reading.
  static const RecordSpec<RetryAdmissionRequest> spec(
      "struct RetryAdmissionRequest",
      {
          required<&RetryAdmissionRequest::step_id>("stepId"),
          optional<&RetryAdmissionRequest::retry>("retry"),
          optional<&RetryAdmissionRequest::mutating>("mutating"),
          optional<&RetryAdmissionRequest::idempotency_key>("idempotencyKey"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<GraphScopeGrant>& json_record_spec(const GraphScopeGrant*) {
  // The grant id is optional here, although LocalAdmissionGrant requires it, so code that reports
  // on a grant cannot count on having one.
  static const RecordSpec<GraphScopeGrant> spec("struct GraphScopeGrant",
                                                {
                                                    optional<&GraphScopeGrant::grant_id>("grant_id"),
                                                    required<&GraphScopeGrant::scopes>("scopes"),
                                                },
                                                skip_unknown());
  return spec;
}

const RecordSpec<GraphScopeAdmissionRequest>& json_record_spec(const GraphScopeAdmissionRequest*) {
  // All three members are required, so a step that asks for nothing must still send its list. Mind
  // the change of case inside the grant: {"stepId": "s", "requestedScopes": ["a"], "grant":
  // {"grant_id": "g", "scopes": ["a"]}}. Written as "grantId", the id would be skipped as unknown
  // and stay unset.
  static const RecordSpec<GraphScopeAdmissionRequest> spec(
      "struct GraphScopeAdmissionRequest",
      {
          required<&GraphScopeAdmissionRequest::step_id>("stepId"),
          required<&GraphScopeAdmissionRequest::requested_scopes>("requestedScopes"),
          required<&GraphScopeAdmissionRequest::grant>("grant"),
      },
      skip_unknown());
  return spec;
}

}  // namespace zelk::kernel
