/*
 * Ties Reference and its two enums to their JSON names and carries references into and out of
 * JSON. Reading goes through the generic record code, which relies on the overloads of
 * json_enum_names and json_record_spec here. Writing does not use the record spec: three functions
 * spell the members out by hand, so a member added to the struct must be added to the spec and to
 * each of them. All three skip an absent optional.
 */
#include "zelk/base/reference.h"

#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"

namespace zelk::base {

namespace {

// A name's position must equal its enumerator's value, because visit_reference_type_index casts
// one to the other: position 14 is "receipt" and kReceipt. Insert or move a name only together
// with its enumerator.
constexpr std::string_view kReferenceKindNames[] = {
    "github_issue", "github_pull_request", "github_repo", "slack_thread", "sentry_event", "provider_thread",
    "provider_event", "provider_comment", "tracking_item", "change_request", "repository", "support_ticket",
    "signal", "act", "receipt", "graph_receipt", "artifact", "verification", "harness", "host", "deployment",
    "surface", "target", "opportunity", "thesis_assessment", "selection", "skill_binding",
    "target_transition_entry", "selection_cycle", "decision", "reflection_entry", "feed_entry", "principal",
    "authority_proof", "scope_admission", "grant", "mandate", "credential", "webhook_delivery",
    "redaction_policy", "external_url",
};
// Catches a name added or dropped here; two swapped names, or a change to the enum alone, still
// compile.
static_assert(std::size(kReferenceKindNames) == 41);

constexpr std::string_view kProofKindNames[] = {"effect_evidence", "effect_finality", "credential_resolution"};

}  // namespace

// The argument only selects the overload. The span views a static array, so it stays valid after
// the return.
std::span<const std::string_view> json_enum_names(ReferenceKind) { return kReferenceKindNames; }
std::span<const std::string_view> json_enum_names(ReferenceProofKind) { return kProofKindNames; }

// Built on the first call and shared from then on; the pointer only selects the overload and is
// not read. The order of the entries matters: it is the order of the array form, and of the names
// an unknown field error lists.
const RecordSpec<Reference>& json_record_spec(const Reference*) {
  static const RecordSpec<Reference> spec("struct Reference", {
                                                                  required<&Reference::type>("type"),
                                                                  required<&Reference::uri>("uri"),
                                                                  optional<&Reference::provider>("provider"),
                                                                  optional<&Reference::locator>("locator"),
                                                                  optional<&Reference::label>("label"),
                                                                  optional<&Reference::observed_at>("observed_at"),
                                                                  optional<&Reference::proof_kind>("proof_kind"),
                                                              });
  return spec;
}

ReadResult<ReferenceKind> parse_reference_kind(std::string_view name) { return parse_enum_name<ReferenceKind>(name); }

ReadResult<ReferenceKind> visit_reference_type_index(uint64_t index) {
  // The bound is checked before the cast, which checks nothing itself: 40 gives kExternalUrl, 41
  // returns the error.
  auto i = match_index(index, std::size(kReferenceKindNames));
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<ReferenceKind>(*i);
}

ReadResult<ReferenceProofKind> parse_effect_ref_kind(std::string_view name) {
  return parse_enum_name<ReferenceProofKind>(name);
}

ReadResult<Reference> read_reference(JsonReader& reader) { return read_json<Reference>(reader); }
ReadResult<Reference> read_reference(const JsonContent& content) { return read_json<Reference>(content); }
ReadResult<Reference> read_reference_text(std::string_view text) { return read_json_text<Reference>(text); }

void write_reference(JsonWriter& w, const Reference& ref) {
  w.begin_object();
  w.member("type", enum_name(ref.type));
  w.member("uri", ref.uri.view());
  if (ref.provider) w.member("provider", ref.provider->view());
  if (ref.locator) w.member("locator", ref.locator->view());
  if (ref.label) w.member("label", ref.label->view());
  if (ref.observed_at) w.member("observed_at", ref.observed_at->view());
  if (ref.proof_kind) w.member("proof_kind", enum_name(*ref.proof_kind));
  w.end_object();
}

void write_reference(std::string& out, const Reference& ref) {
  // Only the value is escaped; the key arrives as finished JSON with its punctuation. Type and uri
  // are written unconditionally, so each optional key can start with a comma.
  auto member = [&out](std::string_view key_colon, std::string_view value) {
    out += key_colon;
    append_json_string(out, value);
  };
  member("{\"type\":", enum_name(ref.type));
  member(",\"uri\":", ref.uri.view());
  if (ref.provider) member(",\"provider\":", ref.provider->view());
  if (ref.locator) member(",\"locator\":", ref.locator->view());
  if (ref.label) member(",\"label\":", ref.label->view());
  if (ref.observed_at) member(",\"observed_at\":", ref.observed_at->view());
  if (ref.proof_kind) member(",\"proof_kind\":", enum_name(*ref.proof_kind));
  out += '}';
}

JsonValue reference_to_json(const Reference& ref) {
  JsonObject o;
  o["type"] = std::string(enum_name(ref.type));
  o["uri"] = ref.uri.str();
  if (ref.provider) o["provider"] = ref.provider->str();
  if (ref.locator) o["locator"] = ref.locator->str();
  if (ref.label) o["label"] = ref.label->str();
  if (ref.observed_at) o["observed_at"] = ref.observed_at->str();
  if (ref.proof_kind) o["proof_kind"] = std::string(enum_name(*ref.proof_kind));
  return JsonValue(std::move(o));
}

JsonArray references_to_json(const std::vector<Reference>& refs) {
  JsonArray out;
  out.reserve(refs.size());
  for (const Reference& ref : refs) out.push_back(reference_to_json(ref));
  return out;
}

JsonValue effect_ref_kind_to_json(ReferenceProofKind kind) { return JsonValue(std::string(enum_name(kind))); }

}  // namespace zelk::base
