/*
 * Converts a credential delivery observation between struct and JSON, and stores and collects
 * observations in a metadata object. Reading ends in text parsing: a JSON value is first rendered
 * compactly, then parsed against the record spec and enum name tables defined here. Writing
 * bypasses the spec and sets the members by hand, so a field added to the struct has to be added
 * in both places.
 */
#include "zelk/process/credential_observation.h"

#include <algorithm>

#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"

namespace zelk::process {
namespace {

// Entries in these tables follow the order of the enumerators in the header: "denied" is at index
// 1, as kDenied is 1. Adding or moving an enumerator means changing its table too.
constexpr std::string_view kSchemaNames[] = {kCredentialDeliveryObservationSchema};
constexpr std::string_view kStatusNames[] = {"delivered", "denied", "not_delivered"};
constexpr std::string_view kPurposeNames[] = {"provider_api", "registry", "artifact_store", "webhook_verification"};
constexpr std::string_view kModeNames[] = {"process_env"};
constexpr std::string_view kRoleNames[] = {"personal_token", "api_key", "client_secret", "session_token"};

template <class E>
base::JsonValue enum_json(E value) {
  return base::JsonValue(std::string(base::enum_name(value)));
}

}  // namespace

std::span<const std::string_view> json_enum_names(ObservationSchema) { return kSchemaNames; }
std::span<const std::string_view> json_enum_names(CredentialDeliveryStatus) { return kStatusNames; }
std::span<const std::string_view> json_enum_names(CredentialPurpose) { return kPurposeNames; }
std::span<const std::string_view> json_enum_names(CredentialDeliveryMode) { return kModeNames; }
std::span<const std::string_view> json_enum_names(CredentialRole) { return kRoleNames; }

const base::RecordSpec<CredentialDeliveryObservation>& json_record_spec(const CredentialDeliveryObservation*) {
  using O = CredentialDeliveryObservation;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The optional entries are exactly the std::optional fields of the struct; leaving out
  // another member is refused, as in "missing field `request_id`".
  static const base::RecordSpec<O> spec("struct CredentialDeliveryObservation",
                                        {
                                            base::required<&O::schema>("schema"),
                                            base::required<&O::observation_id>("observation_id"),
                                            base::required<&O::request_id>("request_id"),
                                            base::optional<&O::response_id>("response_id"),
                                            base::required<&O::status>("status"),
                                            base::required<&O::harness_ref>("harness_ref"),
                                            base::optional<&O::host_ref>("host_ref"),
                                            base::required<&O::profile_id>("profile_id"),
                                            base::required<&O::provider>("provider"),
                                            base::required<&O::purpose>("purpose"),
                                            base::optional<&O::delivery_mode>("delivery_mode"),
                                            base::required<&O::credential_refs>("credential_refs"),
                                            base::optional<&O::material_ref_hash>("material_ref_hash"),
                                            base::required<&O::delivered_roles>("delivered_roles"),
                                            base::optional<&O::redaction_refs>("redaction_refs"),
                                            base::required<&O::observed_at>("observed_at"),
                                        });
  return spec;
}

base::JsonValue serialize_credential_delivery_observation(const CredentialDeliveryObservation& o) {
  base::JsonObject out;
  out["schema"] = std::string(kCredentialDeliveryObservationSchema);
  out["observation_id"] = o.observation_id.str();
  out["request_id"] = o.request_id.str();
  if (o.response_id) out["response_id"] = o.response_id->str();
  out["status"] = enum_json(o.status);
  out["harness_ref"] = base::reference_to_json(o.harness_ref);
  if (o.host_ref) out["host_ref"] = base::reference_to_json(*o.host_ref);
  out["profile_id"] = o.profile_id.str();
  out["provider"] = o.provider.str();
  out["purpose"] = enum_json(o.purpose);
  if (o.delivery_mode) out["delivery_mode"] = enum_json(*o.delivery_mode);
  out["credential_refs"] = base::references_to_json(o.credential_refs);
  if (o.material_ref_hash) out["material_ref_hash"] = o.material_ref_hash->str();
  // Set even when there are no roles, giving [], because the reader requires this member.
  base::JsonArray roles;
  for (CredentialRole role : o.delivered_roles) roles.push_back(enum_json(role));
  out["delivered_roles"] = std::move(roles);
  // Tests whether the list exists, not whether it has entries: an empty list is written as [] and
  // reads back as an empty list, while an absent one leaves the member out.
  if (o.redaction_refs) out["redaction_refs"] = base::references_to_json(*o.redaction_refs);
  out["observed_at"] = o.observed_at.str();
  return out;
}

base::ReadResult<CredentialDeliveryObservation> read_credential_delivery_observation(std::string_view text) {
  return base::read_json_text<CredentialDeliveryObservation>(text);
}

base::ReadResult<CredentialDeliveryObservation> read_credential_delivery_observation_value(const base::JsonValue& value) {
  auto text = base::to_compact_json(value);
  // A failure to render becomes a read error, so callers handle one error type. Positions in later
  // refusals refer to the compact text, not to the document the value came from.
  if (!text) return std::unexpected(base::read_error(text.error().message()));
  return read_credential_delivery_observation(std::string_view(*text));
}

void attach_credential_delivery_observations(base::JsonObject& metadata,
                                             const std::optional<CredentialDeliveryObservation>& observation) {
  if (!observation) return;
  // Assignment replaces whatever the member held, so a second call with another observation leaves
  // only the later one.
  metadata[std::string(kCredentialDeliveryObservationsMember)] =
      base::JsonArray{serialize_credential_delivery_observation(*observation)};
}

void read_credential_delivery_observations(const base::JsonObject& metadata, std::vector<base::Reference>& refs) {
  auto member = metadata.find(std::string(kCredentialDeliveryObservationsMember));
  if (member == metadata.end()) return;
  auto text = base::to_compact_json(member->second);
  if (!text) return;
  // The whole array is parsed before refs is touched, so one bad element cannot leave it half
  // filled. A non-array such as null is refused here too.
  auto observations = base::read_json_text<std::vector<CredentialDeliveryObservation>>(*text);
  if (!observations) return;
  for (const CredentialDeliveryObservation& o : *observations) {
    for (const base::Reference& r : o.credential_refs) {
      // Searching the growing list also drops repeats within and between observations. With refs
      // [b] and two observations each holding [a, b], a is appended once and the result is [b, a].
      if (std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(r);
    }
  }
}

}  // namespace zelk::process
