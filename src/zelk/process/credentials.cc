/*
 * Turns a run's credential input into a CredentialDelivery. resolve_run_credentials looks at the
 * environment first and passes a non-blank handle list to resolve_hosted or a local provision to
 * resolve_local; having both is an error and having neither gives an empty delivery. The hosted
 * path fills only the observation, while the local path also puts the secret into process_env.
 * Both build their ids from a SHA-256 digest, so the same input gives the same ids and only
 * observed_at follows the clock. Failures inside either path start as a CredentialDeliveryError
 * and leave as prefixed text.
 */
#include "zelk/process/credentials.h"

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"

namespace zelk::process {
namespace {

using base::NonEmptyString;
using base::Reference;
using base::ReferenceKind;

// The members after the uri stay empty; the two resolvers set provider and proof_kind on
// credential references afterwards.
Reference make_reference(ReferenceKind kind, std::string uri) {
  return Reference{kind, NonEmptyString::of(std::move(uri)), {}, {}, {}, {}, {}};
}

// Accepts ASCII capitals, underscores and, after the first character, digits: "_TOKEN_2" passes,
// "2TOKEN" fails at index 0 and "api_token" fails on its first letter.
bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = c >= 'A' && c <= 'Z';
    bool ok = upper || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Used for both the handles variable and the local secret, so whitespace alone, such as " \t",
// counts as nothing in either place.
bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// Checks the whole list before hashing or recording any of it, so one bad handle means no
// observation at all.
std::expected<CredentialDelivery, std::string> resolve_hosted(std::string_view json) {
  auto fail = [](const CredentialDeliveryError& e) {
    return std::unexpected(fmt::format("hosted credential handle admission failed: {}", e.message()));
  };
  using K = CredentialDeliveryError::Kind;
  auto handles = base::read_json_text<std::vector<HostedCredentialHandle>>(json);
  if (!handles) return fail({K::kHostedCredentialHandlesInvalid, {handles.error().to_string()}});
  // An empty array is a success without an observation. The check also has to come before front()
  // is called below.
  if (handles->empty()) return CredentialDelivery{};
  // The first handle sets the provider, trimmed, and the purpose that the rest must match.
  std::string provider(base::trim_unicode(handles->front().provider));
  if (provider.empty()) return fail({K::kHostedCredentialHandlesInvalid, {"provider is required"}});
  const CredentialPurpose purpose = handles->front().purpose;
  for (const HostedCredentialHandle& h : *handles) {
    // Tested before the provider and purpose of the same handle, so a handle that breaks both
    // rules is reported for its type.
    if (h.credential_ref.type != ReferenceKind::kCredential) {
      return fail({K::kHostedCredentialRefType, {std::string(base::enum_name(h.credential_ref.type))}});
    }
    // Compares trimmed text, so " acme " and "acme" count as one provider.
    if (base::trim_unicode(h.provider) != provider || h.purpose != purpose) return fail({K::kHostedCredentialHandlesMixed});
  }
  // The digest covers the handles written out again, not the raw variable, so spacing between JSON
  // tokens has no effect on it. Handle order and the untrimmed provider text do count. Changing a
  // key or the key order here changes the ids of every non-empty list.
  base::JsonWriter writer;
  writer.begin_array();
  for (const HostedCredentialHandle& h : *handles) {
    writer.begin_object().key("credential_ref");
    base::write_reference(writer, h.credential_ref);
    writer.key("provider").string(h.provider).key("purpose").string(base::enum_name(h.purpose)).end_object();
  }
  writer.end_array();
  const std::string digest = base::sha256_hex(writer.text());

  // delivery_mode, material_ref_hash and delivered_roles are not set here, because this path hands
  // nothing to a child.
  CredentialDeliveryObservation o{
      .observation_id = NonEmptyString::of("hosted-credential-delivery/" + digest),
      .request_id = NonEmptyString::of("hosted-credential-handles/" + digest),
      .harness_ref = make_reference(ReferenceKind::kHarness, "zelk:harness:hosted-credential-handles"),
      .host_ref = make_reference(ReferenceKind::kHost, "zelk:host:hosted-runtime-service"),
      .profile_id = NonEmptyString::of(provider + "-hosted-handles"),
      .provider = NonEmptyString::of(provider),
      .purpose = purpose,
      .observed_at = base::DateTimeString::of(base::format_rfc3339_now()),
  };
  for (const HostedCredentialHandle& h : *handles) {
    Reference ref = h.credential_ref;
    // The handle's own provider text, untrimmed, replaces whatever provider the reference carried.
    ref.provider = NonEmptyString::from(h.provider);
    ref.proof_kind = base::ReferenceProofKind::kCredentialResolution;
    o.credential_refs.push_back(std::move(ref));
  }
  return CredentialDelivery{std::move(o), {}};
}

// Builds the observation from the digest of the material reference and puts the secret in
// process_env alone.
std::expected<CredentialDelivery, std::string> resolve_local(const LocalCredentialProvision& p) {
  using K = CredentialDeliveryError::Kind;
  auto fail = [](const CredentialDeliveryError& e) {
    return std::unexpected(fmt::format("local credential provision failed: {}", e.message()));
  };
  // Hashes the reference, not the secret: a new secret under the same material_ref keeps the same
  // ids and material hash.
  const std::string digest = base::sha256_hex(p.material_ref);
  const std::string material_hash = std::string(base::kSha256Prefix) + digest;
  // Runs before the secret is looked at, so a provision with both faults is reported for its
  // variable name. The error carries that name and never the secret.
  if (!is_valid_env_name(p.env_name)) return fail({K::kInvalidEnvName, {p.env_name}});
  // The provision is its own admission, profile and material store, so the
  // binding, provider and material checks cannot fail: only the one binding
  // (role api_key, required) is resolved against the one material.
  if (is_blank(p.secret_value)) return fail({K::kEmptyMaterial, {"api_key"}});

  Reference credential = make_reference(ReferenceKind::kCredential, "zelk:credential:local:" + digest);
  credential.provider = NonEmptyString::from(p.provider);
  credential.proof_kind = base::ReferenceProofKind::kCredentialResolution;
  // With provider "p" and auth mode "m" the profile id is "p-m".
  CredentialDeliveryObservation o{
      .observation_id = NonEmptyString::of("local-credential-delivery/" + digest),
      .request_id = NonEmptyString::of("local-credential-provision/" + digest),
      .harness_ref = make_reference(ReferenceKind::kHarness, "zelk:harness:local-credential-provision"),
      .host_ref = make_reference(ReferenceKind::kHost, "zelk:host:local-cli"),
      .profile_id = NonEmptyString::of(p.provider + "-" + p.auth_mode),
      .provider = NonEmptyString::of(p.provider),
      .purpose = CredentialPurpose::kProviderApi,
      .delivery_mode = CredentialDeliveryMode::kProcessEnv,
      .credential_refs = {std::move(credential)},
      .material_ref_hash = NonEmptyString::of(material_hash),
      .delivered_roles = {CredentialRole::kApiKey},
      .observed_at = base::DateTimeString::of(base::format_rfc3339_now()),
  };
  CredentialDelivery delivery{std::move(o), {}};
  // The blank check trims only for its test, so the secret is delivered with any surrounding
  // whitespace intact.
  delivery.process_env.emplace(p.env_name, p.secret_value);
  return delivery;
}

}  // namespace

// The pointer only selects this overload by type and is never read.
const base::RecordSpec<HostedCredentialHandle>& json_record_spec(const HostedCredentialHandle*) {
  using H = HostedCredentialHandle;
  // Built once, on the first call, and shared by later ones. The field names also appear, in this
  // order, in the reader's unknown-field message.
  static const base::RecordSpec<H> spec("struct HostedCredentialHandle",
                                        {
                                            base::required<&H::credential_ref>("credential_ref"),
                                            base::required<&H::provider>("provider"),
                                            base::required<&H::purpose>("purpose"),
                                        });
  return spec;
}

std::string CredentialDeliveryError::message() const {
  // A placeholder without a value prints as empty text, so an error built with too few values
  // never reads past the vector.
  auto v = [&](std::size_t i) -> std::string_view { return i < values_.size() ? std::string_view(values_[i]) : ""; };
  switch (kind_) {
    case Kind::kBindingDenied:
      // The one message that uses the whole list: values "a" and "b" give "a; b".
      return fmt::format("credential binding denied: {}", fmt::join(values_, "; "));
    case Kind::kProviderMismatch:
      return fmt::format("credential provider '{}' does not match delivery profile provider '{}'", v(0), v(1));
    case Kind::kMaterialNotFound:
      return fmt::format("credential material with hash '{}' was not found", v(0));
    case Kind::kMaterialRefMismatch:
      return fmt::format("credential material ref hash mismatch: expected '{}', got '{}'", v(0), v(1));
    case Kind::kMissingRole:
      return fmt::format("credential material is missing role '{}'", v(0));
    case Kind::kEmptyMaterial:
      return fmt::format("credential material for role '{}' is empty", v(0));
    case Kind::kInvalidEnvName:
      return fmt::format("invalid credential delivery env var '{}'", v(0));
    case Kind::kUnsupportedDeliveryMode:
      return fmt::format("unsupported credential delivery mode '{}'", v(0));
    case Kind::kProcessEnvBoundaryUnsupported:
      return fmt::format("credential process-env delivery is not supported across the '{}' boundary", v(0));
    case Kind::kHostedCredentialHandlesInvalid:
      return fmt::format("invalid hosted credential handles: {}", v(0));
    case Kind::kHostedCredentialHandlesMixed:
      return "hosted credential handles must share one provider and purpose";
    case Kind::kHostedCredentialRefType:
      return fmt::format("hosted credential handle reference must be type credential, got '{}'", v(0));
  }
  // Reached only if kind_ holds no listed enumerator. With no default case above, compilers can
  // warn when a new kind lacks a message.
  return {};
}

CredentialDeliveryError process_env_boundary_unsupported(std::string boundary) {
  return {CredentialDeliveryError::Kind::kProcessEnvBoundaryUnsupported, {std::move(boundary)}};
}

std::expected<CredentialDelivery, std::string> resolve_run_credentials(
    const base::Environment& env, const std::optional<LocalCredentialProvision>& provision) {
  auto hosted = env.get(kHostedCredentialHandlesVariable);
  if (hosted && !is_blank(*hosted)) {
    // Decided before the list is parsed, so even "[]", which alone gives an empty delivery, is
    // refused beside a provision.
    if (provision) {
      return std::unexpected(
          fmt::format("{} cannot be combined with local credential provision", kHostedCredentialHandlesVariable));
    }
    return resolve_hosted(*hosted);
  }
  if (provision) return resolve_local(*provision);
  return CredentialDelivery{};
}

}  // namespace zelk::process
