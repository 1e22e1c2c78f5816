/*
 * Turns an act declaration and the values of a run into the record of one act, then seals that
 * record as a receipt. build_agent_act_record picks each field from the inputs, the answer or the
 * effect, and treats blank text as absent, so the required texts it fills in are not empty.
 * seal_agent_act_receipt lays the record out as one act and one decision that selects the act by
 * its id. The two steps share no state apart from the record itself.
 */
#include "zelk/runner/agent_act_record.h"

#include <fmt/format.h>

#include "zelk/adapters/http_text.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/seal.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;
using base::NonEmptyString;
using base::Reference;
using base::ReferenceKind;

// Blank text counts as absent: "  Triage " gives "Triage" and "   " gives nothing. Callers rely on
// a returned string not being empty when they wrap it in a NonEmptyString.
std::optional<std::string> trimmed_non_blank(std::string_view text) {
  std::string_view trimmed = base::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The pointer leads into `object` and is good only while that object lives unchanged. Null means
// that the key is absent; a key holding a JSON null gives a valid pointer.
const JsonValue* member(const JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// A non-blank string member of an object value, trimmed.
std::optional<std::string> object_text(const JsonValue& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* found = member(value.as_object(), name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return trimmed_non_blank(found->as_string());
}

Reference plain_reference(ReferenceKind kind, std::string uri) {
  return Reference{.type = kind, .uri = NonEmptyString::of(std::move(uri))};
}

// The match is exact, unlike that of decision_choice_for: "review" gives kReview, but "Review"
// ends as kObservation, like an unknown text.
receipt::ActForm act_form_for(std::string_view text) {
  if (text == "revision") return receipt::ActForm::kRevision;
  if (text == "reply") return receipt::ActForm::kReply;
  if (text == "review") return receipt::ActForm::kReview;
  if (text == "verification") return receipt::ActForm::kVerification;
  return receipt::ActForm::kObservation;
}

// An absent type equals none of the literals, so missing and unknown types both become an
// artifact.
ReferenceKind effect_kind_for(const std::optional<std::string>& type) {
  if (type == "act") return ReferenceKind::kAct;
  if (type == "receipt") return ReferenceKind::kReceipt;
  if (type == "tracking_item") return ReferenceKind::kTrackingItem;
  return ReferenceKind::kArtifact;
}

}  // namespace

// An input that is not a string, such as a number or null, is treated like a missing one and leads
// to the default. Only a string input, even a blank one, shuts the default out.
std::optional<std::string> input_text_or_default(const JsonObject& inputs, std::string_view key,
                                                 const std::optional<std::string>& default_text) {
  const JsonValue* value = member(inputs, key);
  if (value != nullptr && value->is_string()) return trimmed_non_blank(value->as_string());
  if (default_text) return trimmed_non_blank(*default_text);
  return std::nullopt;
}

std::optional<Reference> input_reference(const JsonObject& inputs, std::string_view key, ReferenceKind kind) {
  const JsonValue* value = member(inputs, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto text = trimmed_non_blank(value->as_string());
  if (!text) return std::nullopt;
  return plain_reference(kind, std::move(*text));
}

// Case is folded here but blanks are not trimmed, so callers trim first. "Delivered" becomes
// "delivered" and continues; "approved" is in none of the lists and closes.
receipt::DecisionChoice decision_choice_for(std::string_view text) {
  using C = receipt::DecisionChoice;
  const std::string lower = adapters::ascii_lower(text);
  for (std::string_view word : {"claim", "claimed", "deliver", "delivered", "continue"})
    if (lower == word) return C::kContinue;
  for (std::string_view word : {"escalate", "escalated"})
    if (lower == word) return C::kEscalate;
  for (std::string_view word : {"defer", "deferred"})
    if (lower == word) return C::kDefer;
  // "declined" reads as what it says, a decline.
  for (std::string_view word : {"deny", "denied", "reject", "rejected", "decline", "declined"})
    if (lower == word) return C::kDecline;
  for (std::string_view word : {"monitor", "monitored"})
    if (lower == word) return C::kMonitor;
  return C::kClose;
}

// Only a missing purpose gives no record. The other fields fall back or stay empty, so a mistyped
// input key elsewhere shows up as a default value and not as a failure.
std::optional<AgentActRecord> build_agent_act_record(const parser::ActDeclaration& act, const JsonObject& inputs,
                                                     const JsonValue& answer, const std::optional<JsonValue>& effect,
                                                     std::vector<Reference> credential_refs) {
  // A named input comes first, with the literal as its default; without a named input the literal
  // alone counts. With the literal "Default purpose", the input "  Triage  " gives "Triage", a
  // missing input gives the literal, and a blank input gives nothing.
  auto from_inputs = [&](const std::optional<std::string>& from, const std::optional<std::string>& literal) {
    if (from) return input_text_or_default(inputs, *from, literal);
    return literal ? trimmed_non_blank(*literal) : std::nullopt;
  };
  auto purpose = from_inputs(act.purpose_from, act.purpose);
  if (!purpose) return std::nullopt;
  const receipt::ActForm form = act_form_for(from_inputs(act.form_from, act.form).value_or("observation"));
  std::string legitimacy =
      from_inputs(act.legitimacy_from, act.legitimacy).value_or("Held the declared authority for this act");

  // Stays empty when the answer is not an object or holds no usable text under that key; the
  // purpose then serves as the reason further down.
  std::optional<std::string> reason;
  if (act.reason_from) reason = object_text(answer, *act.reason_from);

  receipt::DecisionChoice choice = receipt::DecisionChoice::kClose;
  // The decision is read from the inputs, not from the answer. A missing, blank or non-string
  // value keeps kClose, and trimming lets " Escalate " match.
  if (act.decision_from) {
    const JsonValue* decision = member(inputs, *act.decision_from);
    if (decision != nullptr && decision->is_string()) {
      if (auto text = trimmed_non_blank(decision->as_string())) choice = decision_choice_for(*text);
    }
  }

  std::vector<Reference> effect_refs;
  // A reference needs both an effect value and a declared key. Key and prefix are trimmed and the
  // prefix is joined without a separator, so it must bring its own: " t/ " with {"url": "42"} and
  // key " url " gives "t/42".
  if (effect && act.effect_from) {
    if (auto name = trimmed_non_blank(*act.effect_from)) {
      if (auto value = object_text(*effect, *name)) {
        std::string prefix = act.effect_prefix ? std::string(base::trim_unicode(*act.effect_prefix)) : std::string();
        effect_refs.push_back(plain_reference(effect_kind_for(act.effect_type), prefix + *value));
      }
    }
  }

  auto reference_of = [&](const std::optional<std::string>& from, ReferenceKind kind) -> std::optional<Reference> {
    if (!from) return std::nullopt;
    return input_reference(inputs, *from, kind);
  };
  std::vector<Reference> target_refs;
  if (auto target = reference_of(act.target_from, ReferenceKind::kTrackingItem))
    target_refs.push_back(std::move(*target));
  std::vector<Reference> authority_refs;
  if (auto authority = reference_of(act.authority_from, ReferenceKind::kGrant)) {
    authority_refs.push_back(std::move(*authority));
  }
  // The actor is required in the record, so a missing or blank input falls back to the local
  // runtime principal.
  Reference actor = reference_of(act.actor_from, ReferenceKind::kPrincipal)
                        .value_or(plain_reference(ReferenceKind::kPrincipal,
                                                  fmt::format("zelk:{}:{}", "principal", "local_runtime")));
  // Must be copied before the initializer below, which moves the purpose out before it reaches the
  // reason.
  std::string reason_text = reason.value_or(*purpose);
  return AgentActRecord{.purpose = std::move(*purpose),
                        .legitimacy = std::move(legitimacy),
                        .reason = std::move(reason_text),
                        .target_refs = std::move(target_refs),
                        .effect_refs = std::move(effect_refs),
                        .actor_ref = std::move(actor),
                        .credential_refs = std::move(credential_refs),
                        .authority_refs = std::move(authority_refs),
                        .previous_ref = reference_of(act.previous_from, ReferenceKind::kReceipt),
                        .form = form,
                        .choice = choice};
}

std::expected<receipt::Receipt, adapters::RuntimeError> seal_agent_act_receipt(
    const AgentActSeal& seal, const AgentActRecord& record, const receipt::ReceiptSigningContext& signing) {
  // The segment "turn" gives "act_turn" and "dec_turn". The decision refers to the act by this id,
  // so both uses must stay the same string.
  const std::string act_id = fmt::format("act_{}", seal.segment);
  const std::string decision_id = fmt::format("dec_{}", seal.segment);
  const auto sealed_at = base::DateTimeString::of(seal.sealed_at);

  const receipt::Intent intent{.purpose = NonEmptyString::of(record.purpose),
                               .legitimacy = NonEmptyString::of(record.legitimacy)};
  // This one binding goes into both the act and the seal, which keeps their criterion status
  // alike. `closed` sets only that status; the disposition is a field of its own, so a caller
  // sealing a failed act has to set both.
  const receipt::CriterionBinding binding{
      .criterion_id = NonEmptyString::of("act_closed"),
      .status = seal.closed ? receipt::CriterionStatus::kVerified : receipt::CriterionStatus::kFailed,
      .evidence_refs = seal.evidence_refs,
      .summary = NonEmptyString::of(record.reason)};
  const receipt::Closure closure{seal.disposition, NonEmptyString::of(seal.reason_code),
                                 NonEmptyString::of(record.reason), sealed_at};

  receipt::ReceiptAct act{.id = NonEmptyString::of(act_id),
                          .form = record.form,
                          .intent = intent,
                          .summary = NonEmptyString::of(record.reason),
                          .criterion_bindings = {binding},
                          .target_refs = record.target_refs,
                          .artifact_refs = record.effect_refs,
                          .closure = closure};
  // Shares the intent, closure and effect references with the act, so the two tell the same story.
  // The emptiness test guards front(), which is undefined on an empty vector.
  receipt::Decision decision{
      .decision_id = NonEmptyString::of(decision_id),
      .choice = record.choice,
      .inputs = receipt::DecisionInputs{.target_ref = record.target_refs.empty()
                                                          ? std::nullopt
                                                          : std::optional<Reference>(record.target_refs.front())},
      .proposed_intent = intent,
      .selected_act_id = NonEmptyString::of(act_id),
      .justification = receipt::DecisionJustification{NonEmptyString::of(record.reason), {}},
      .closure = closure,
      .artifact_refs = record.effect_refs};

  // The credential references become the grants, while the authority references, built with kind
  // kGrant, become the scopes. Swapping the two would still compile.
  receipt::ReceiptAuthority authority{.actor_ref = record.actor_ref,
                                      .grant_refs = record.credential_refs,
                                      .scope_refs = record.authority_refs,
                                      .enforcement = receipt::ReceiptEnforcement{
                                          .profile_hash = NonEmptyString::of("sha256:runtime-skeleton-enforcement")}};

  receipt::Receipt receipt = receipt::build_unsigned_receipt(receipt::ReceiptSkeletonInput{
      .id = fmt::format("hrn_rcpt_{}_{}", seal.run_segment, seal.segment),
      .subject_kind = "skill",
      .run_id = seal.run_segment,
      .step_id = seal.segment,
      .created_at = seal.sealed_at,
      .decisions = {std::move(decision)},
      .acts = {std::move(act)},
      .seal = receipt::Seal{seal.disposition,
                            NonEmptyString::of(seal.reason_code),
                            NonEmptyString::of(seal.summary),
                            sealed_at,
                            sealed_at,
                            {binding}},
      .authority = std::move(authority),
      .previous = record.previous_ref,
  });
  // Sealing changes `receipt` in place, so it is handed out only after success; on failure the
  // caller gets the error and no half-sealed receipt.
  if (auto sealed = receipt::seal_receipt(receipt, signing); !sealed) {
    return std::unexpected(adapters::RuntimeError::receipt_invalid(sealed.error().message()));
  }
  return receipt;
}

}  // namespace zelk::runner
