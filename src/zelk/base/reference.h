// Evidence references: the Reference record (seven members), its 41 kinds and
// its three proof kinds, with the one reader (both sources) and the writers
// (compact text in member order, and a JsonValue for documents built as trees).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/text_values.h"

namespace zelk::base {

class JsonWriter;

enum class ReferenceKind {
  kGithubIssue, kGithubPullRequest, kGithubRepo, kSlackThread, kSentryEvent, kProviderThread,
  kProviderEvent, kProviderComment, kTrackingItem, kChangeRequest, kRepository, kSupportTicket,
  kSignal, kAct, kReceipt, kGraphReceipt, kArtifact, kVerification, kHarness, kHost, kDeployment,
  kSurface, kTarget, kOpportunity, kThesisAssessment, kSelection, kSkillBinding,
  kTargetTransitionEntry, kSelectionCycle, kDecision, kReflectionEntry, kFeedEntry, kPrincipal,
  kAuthorityProof, kScopeAdmission, kGrant, kMandate, kCredential, kWebhookDelivery,
  kRedactionPolicy, kExternalUrl,
};
std::span<const std::string_view> json_enum_names(ReferenceKind);

enum class ReferenceProofKind { kEffectEvidence, kEffectFinality, kCredentialResolution };
std::span<const std::string_view> json_enum_names(ReferenceProofKind);

struct Reference {
  ReferenceKind type = ReferenceKind::kGithubIssue;
  NonEmptyString uri;
  std::optional<NonEmptyString> provider;
  std::optional<NonEmptyString> locator;
  std::optional<NonEmptyString> label;
  std::optional<DateTimeString> observed_at;
  std::optional<ReferenceProofKind> proof_kind;

  friend bool operator==(const Reference&, const Reference&) = default;
};
const RecordSpec<Reference>& json_record_spec(const Reference*);

// The kind named exactly `name`, or "unknown variant ..." listing the 41 names (no position).
ReadResult<ReferenceKind> parse_reference_kind(std::string_view name);
// The kind at `index`, or "invalid value: integer `n`, expected variant index 0 <= i < 41".
ReadResult<ReferenceKind> visit_reference_type_index(uint64_t index);
// The proof kind named exactly `name` ("unknown variant ..." otherwise).
ReadResult<ReferenceProofKind> parse_effect_ref_kind(std::string_view name);

// Reads one Reference (member or array form) from the stream or from content.
ReadResult<Reference> read_reference(JsonReader& reader);
ReadResult<Reference> read_reference(const JsonContent& content);
// Reads a whole text holding one Reference.
ReadResult<Reference> read_reference_text(std::string_view text);

// Appends the compact text: type, uri, then each present optional member in
// member order (absent ones left out, never null). Cannot fail.
void write_reference(std::string& out, const Reference& ref);
void write_reference(JsonWriter& writer, const Reference& ref);
// The reference as a JsonValue object (members then sorted by key).
JsonValue reference_to_json(const Reference& ref);
// A list of references as a JSON array of such objects, in order.
JsonArray references_to_json(const std::vector<Reference>& refs);
// A proof kind as a JSON string value of its name.
JsonValue effect_ref_kind_to_json(ReferenceProofKind kind);

}  // namespace zelk::base
