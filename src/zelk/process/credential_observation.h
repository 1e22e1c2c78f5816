// The credential-delivery observation ("zelk.credential_delivery.observation.v1"):
// what credential material reached which adapter process, under which
// profile, provider and purpose. One writer and one reader for every
// subsystem that records or reads it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/reference.h"
#include "zelk/base/text_values.h"

namespace zelk::process {

inline constexpr std::string_view kCredentialDeliveryObservationSchema = "zelk.credential_delivery.observation.v1";
inline constexpr std::string_view kCredentialDeliveryObservationsMember = "credential_delivery_observations";

enum class ObservationSchema { kV1 };
enum class CredentialDeliveryStatus { kDelivered, kDenied, kNotDelivered };
enum class CredentialPurpose { kProviderApi, kRegistry, kArtifactStore, kWebhookVerification };
enum class CredentialDeliveryMode { kProcessEnv };
enum class CredentialRole { kPersonalToken, kApiKey, kClientSecret, kSessionToken };

std::span<const std::string_view> json_enum_names(ObservationSchema);
std::span<const std::string_view> json_enum_names(CredentialDeliveryStatus);
std::span<const std::string_view> json_enum_names(CredentialPurpose);
std::span<const std::string_view> json_enum_names(CredentialDeliveryMode);
std::span<const std::string_view> json_enum_names(CredentialRole);

struct CredentialDeliveryObservation {
  ObservationSchema schema = ObservationSchema::kV1;
  base::NonEmptyString observation_id;
  base::NonEmptyString request_id;
  std::optional<base::NonEmptyString> response_id;
  CredentialDeliveryStatus status = CredentialDeliveryStatus::kDelivered;
  base::Reference harness_ref;
  std::optional<base::Reference> host_ref;
  base::NonEmptyString profile_id;
  base::NonEmptyString provider;
  CredentialPurpose purpose = CredentialPurpose::kProviderApi;
  std::optional<CredentialDeliveryMode> delivery_mode;
  std::vector<base::Reference> credential_refs;
  std::optional<base::NonEmptyString> material_ref_hash;
  std::vector<CredentialRole> delivered_roles;
  std::optional<std::vector<base::Reference>> redaction_refs;  // an empty list differs from none
  base::DateTimeString observed_at;

  friend bool operator==(const CredentialDeliveryObservation&, const CredentialDeliveryObservation&) = default;
};
const base::RecordSpec<CredentialDeliveryObservation>& json_record_spec(const CredentialDeliveryObservation*);

// The record as a JSON object (members in byte order of their names; absent
// optional members left out, never null). Cannot fail.
base::JsonValue serialize_credential_delivery_observation(const CredentialDeliveryObservation& observation);

// Reads one record from text: member or array form; refusals carry the reader's position.
base::ReadResult<CredentialDeliveryObservation> read_credential_delivery_observation(std::string_view text);
// Reads one record from a JSON value (as its compact text).
base::ReadResult<CredentialDeliveryObservation> read_credential_delivery_observation_value(const base::JsonValue& value);

// Sets "credential_delivery_observations" of `metadata` to a one-element array
// holding the observation; without one, leaves `metadata` unchanged.
void attach_credential_delivery_observations(base::JsonObject& metadata,
                                             const std::optional<CredentialDeliveryObservation>& observation);

// Appends to `refs` every credential reference of the observations under
// "credential_delivery_observations" in `metadata` that is not already there.
// An absent member, a non-array or any unreadable element changes nothing.
void read_credential_delivery_observations(const base::JsonObject& metadata, std::vector<base::Reference>& refs);

}  // namespace zelk::process
