/*
 * Turns what a step printed into typed references, then seals them with the step's outcome into a
 * receipt. extract_step_artifacts_and_signals parses the text once and passes known members to the
 * push functions, which append to one shared StepMaterial. Later, record_step_completion fills in
 * reason, summary and disposition and calls seal_step_receipt, which adds references from the
 * output's metadata and builds criterion, act, decision and seal. Extraction has to come first,
 * since sealing reads its material. Unusable members of the printed text are dropped, while a
 * sealing failure is returned as an error.
 */
#include "zelk/runner/step_receipt.h"

#include <fmt/format.h>

#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/process/credential_observation.h"
#include "zelk/receipt/seal.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;
using base::NonEmptyString;
using base::Reference;
using base::ReferenceKind;

// Locators naming this host followed by "/" are GitHub issues.
constexpr std::string_view kGithubWebHost = "github.com";

// A usable text: a JSON string that is not empty once trimmed.
std::optional<std::string> usable_text(const JsonValue* value) {
  // Numbers, null and blank strings count as absent, and so does a null pointer, so lookups can be
  // passed in unchecked. The result is a trimmed copy: "  s1  " becomes "s1".
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = base::trim_unicode(value->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first present member among `names` (present with any value counts).
const JsonValue* first_present(const JsonObject& object, std::initializer_list<std::string_view> names) {
  // The order of names is the priority, and a present but unusable member still ends the search.
  // With {"signal_id": 7, "id": "x"} this returns the 7, usable_text rejects it, and "id" is not
  // tried.
  for (auto name : names) {
    auto it = object.find(std::string(name));
    if (it != object.end()) return &it->second;
  }
  return nullptr;
}

// A null pointer means the member is absent; a member holding JSON null gives a valid pointer. The
// pointer refers into the object and lasts only as long as that member does.
const JsonValue* member(const JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

Reference make_ref(ReferenceKind kind, std::string uri, std::optional<std::string> provider,
                   std::optional<std::string> locator, std::optional<std::string> label) {
  // Keeps an absent text absent instead of turning it into an empty one.
  auto text = [](std::optional<std::string> v) -> std::optional<NonEmptyString> {
    if (!v) return std::nullopt;
    return NonEmptyString::of(std::move(*v));
  };
  return Reference{.type = kind,
                   .uri = NonEmptyString::of(std::move(uri)),
                   .provider = text(std::move(provider)),
                   .locator = text(std::move(locator)),
                   .label = text(std::move(label))};
}

// Walks arrays (nested too) and hands each object to `on_object`.
template <class F>
void for_each_object(const JsonValue& value, const F& on_object) {
  // This lets producers print one object or a list of them: {..}, [{..}] and [[{..}]] are handled
  // alike. Scalars and null are passed over, and objects nested inside an object are left to the
  // callback.
  if (value.is_array()) {
    for (const auto& element : value.as_array()) for_each_object(element, on_object);
  } else if (value.is_object()) {
    on_object(value.as_object());
  }
}

void push_artifact_refs(const JsonValue& value, StepMaterial& material) {
  for_each_object(value, [&](const JsonObject& object) {
    // An artifact without a usable id is dropped, whatever else it holds. Nothing here removes
    // duplicates, so an id printed twice gives two references.
    auto id = usable_text(first_present(object, {"artifact_id", "id"}));
    if (!id) return;
    auto label = usable_text(first_present(object, {"artifact_type", "type"}));
    material.artifact_refs.push_back(
        make_ref(ReferenceKind::kArtifact, fmt::format("zelk:artifact:{}", *id), std::nullopt, *id, label));
  });
}

ReferenceKind source_event_kind(const std::optional<std::string>& provider, std::string_view locator) {
  if (provider == "slack") return ReferenceKind::kSlackThread;
  if (provider == "github") return ReferenceKind::kGithubIssue;
  if (provider == "sentry") return ReferenceKind::kSentryEvent;
  // The host may stand anywhere in the locator, so a scheme in front does not matter; the slash
  // after it must be there.
  if (locator.starts_with("github://") || locator.find(fmt::format("{}/", kGithubWebHost)) != std::string_view::npos) {
    return ReferenceKind::kGithubIssue;
  }
  if (locator.starts_with("slack://")) return ReferenceKind::kSlackThread;
  if (locator.starts_with("sentry://")) return ReferenceKind::kSentryEvent;
  return ReferenceKind::kExternalUrl;
}

void push_source_event_refs(const JsonValue& value, StepMaterial& material) {
  for_each_object(value, [&](const JsonObject& object) {
    // The locator serves as both uri and locator of the reference, so an event without one cannot
    // be recorded. The provider is kept as printed, even when it did not decide the kind.
    auto locator = usable_text(first_present(object, {"source_locator", "locator", "thread_locator"}));
    if (!locator) return;
    auto provider = usable_text(member(object, "provider"));
    auto label = usable_text(member(object, "title"));
    material.source_refs.push_back(
        make_ref(source_event_kind(provider, *locator), *locator, provider, *locator, label));
  });
}

void push_signal_refs(const JsonValue& value, StepMaterial& material) {
  for_each_object(value, [&](const JsonObject& object) {
    // There is no early return here: a signal without a usable id gets no reference of its own,
    // but its source events and artifacts are still collected.
    if (auto id = usable_text(first_present(object, {"signal_id", "id"}))) {
      material.signal_refs.push_back(make_ref(ReferenceKind::kSignal, fmt::format("zelk:signal:{}", *id),
                                              std::nullopt, std::nullopt, std::nullopt));
    }
    if (const auto* events = member(object, "source_events")) push_source_event_refs(*events, material);
    if (const auto* artifact = member(object, "artifact")) push_artifact_refs(*artifact, material);
    if (const auto* artifacts = member(object, "artifacts")) push_artifact_refs(*artifacts, material);
  });
}

void push_target_surface_refs(const JsonValue& value, StepMaterial& material) {
  for_each_object(value, [&](const JsonObject& object) {
    auto surface = usable_text(member(object, "surface"));
    if (!surface) return;
    // The surface's "kind" becomes the label, and a missing or blank kind leaves the reference
    // without one.
    material.surface_refs.push_back(make_ref(ReferenceKind::kSurface, fmt::format("zelk:surface:{}", *surface),
                                             std::nullopt, *surface, usable_text(member(object, "kind"))));
  });
}

void push_change_set_surfaces(const JsonValue& value, StepMaterial& material) {
  for_each_object(value, [&](const JsonObject& object) {
    if (const auto* surfaces = member(object, "target_surfaces")) push_target_surface_refs(*surfaces, material);
  });
}

// This text ends up both in the criterion summary and in the act's closure. A failed step reports
// its stderr unchanged if there is any; otherwise exit code 3 reads "cli-tool failed with exit
// code Some(3)", and a missing code reads "None". Stderr of a successful step is not used.
std::string outcome_text(const adapters::SkillOutput& output) {
  if (output.status == adapters::SkillOutputStatus::kFailure) {
    if (!output.stderr_text.empty()) return output.stderr_text;
    return fmt::format("cli-tool failed with exit code {}",
                       output.exit_code ? fmt::format("Some({})", *output.exit_code) : std::string("None"));
  }
  return "cli-tool exited successfully";
}

}  // namespace

StepMaterial extract_step_artifacts_and_signals(const adapters::SkillOutput& output) {
  StepMaterial material;
  const bool failed = output.status == adapters::SkillOutputStatus::kFailure;
  // A parse failure is no error for the step: the references and claim stay empty, and the outputs
  // hold just status, stderr and stdout.
  auto document = base::deserialize_json_value(output.stdout_text);
  if (document) {
    if (document->is_object()) {
      const JsonObject& object = document->as_object();
      // The order of these reads is the order of the references: a top-level artifact comes before
      // artifacts found inside signals.
      if (const auto* v = member(object, "artifact")) push_artifact_refs(*v, material);
      if (const auto* v = member(object, "artifacts")) push_artifact_refs(*v, material);
      if (const auto* v = member(object, "signal")) push_signal_refs(*v, material);
      if (const auto* v = member(object, "signals")) push_signal_refs(*v, material);
      if (const auto* v = member(object, "change_set")) push_change_set_surfaces(*v, material);
      // The claim is copied while the document is still intact; the move below empties what
      // `object` refers to, so this must stay ahead of it.
      material.claim = object;
    }
    material.outputs["raw"] = output.stdout_text;
    material.outputs["skill_claim"] = std::move(*document);
  }
  // Set for JSON and non-JSON output alike, and taken from the process result, so a "status"
  // printed by the step has no influence.
  material.outputs["status"] = failed ? "failure" : "success";
  material.outputs["stderr"] = output.stderr_text;
  material.outputs["stdout"] = output.stdout_text;
  return material;
}

std::expected<receipt::Receipt, adapters::RuntimeError> seal_step_receipt(const StepReceiptRequest& request,
                                                                const StepMaterial& material,
                                                                const std::vector<Reference>& evidence_refs,
                                                                const receipt::ReceiptSigningContext& signing) {
  // The request's output pointer must be set and stay valid for the whole call.
  const adapters::SkillOutput& output = *request.output;
  const bool failed = output.status == adapters::SkillOutputStatus::kFailure;
  // Works on a copy, because references from the metadata are added below and the caller's
  // material must not change.
  StepMaterial refs = material;

  // The act reference goes to the front of both lists, ahead of the references found in the
  // printed text. A value that is not a string is ignored.
  if (auto it = output.metadata.find("agent_request_id"); it != output.metadata.end() && it->second.is_string()) {
    const std::string& id = it->second.as_string();
    Reference act = make_ref(ReferenceKind::kAct, fmt::format("zelk:agent_act:{}", id), std::nullopt, id,
                             std::string("agent act request"));
    refs.source_refs.insert(refs.source_refs.begin(), act);
    refs.evidence_refs.insert(refs.evidence_refs.begin(), act);
  }

  // Unreadable effect-verification or credential members are ignored: the
  // receipt is sealed without those references.
  if (auto verified = receipt::effect_verification_refs_from_metadata(output.metadata)) {
    refs.verification_refs.insert(refs.verification_refs.end(), verified->begin(), verified->end());
  }
  // Runs after the effect references are in the list and adds to that same list, so effect checks
  // come first. A credential already listed is not repeated, which needs both sources to share one
  // list.
  process::read_credential_delivery_observations(output.metadata, refs.verification_refs);

  const std::string outcome = outcome_text(output);
  const std::string& step = request.step_id;
  // One time is used for the act's closure and for both times in the seal, so these cannot differ
  // within a receipt.
  const auto created_at = base::DateTimeString::of(request.created_at);

  // The same criterion goes into the act and the seal, so they agree on status and references. Its
  // status comes from the process result, not from the requested disposition, so a caller's
  // closure cannot turn a failed process into a verified criterion.
  const receipt::CriterionBinding criterion{
      .criterion_id = NonEmptyString::of("process_exit"),
      .status = failed ? receipt::CriterionStatus::kFailed : receipt::CriterionStatus::kVerified,
      .evidence_refs = refs.evidence_refs,
      .verification_refs = refs.verification_refs,
      .summary = NonEmptyString::of(outcome)};

  // The act lists surfaces after the artifacts, while the decision below gets the artifacts alone.
  std::vector<Reference> act_artifacts = refs.artifact_refs;
  act_artifacts.insert(act_artifacts.end(), refs.surface_refs.begin(), refs.surface_refs.end());
  receipt::ReceiptAct act{
      .id = NonEmptyString::of(fmt::format("act_{}", step)),
      .form = receipt::ActForm::kObservation,
      .intent = receipt::Intent{.purpose = NonEmptyString::of(fmt::format("Run graph step {}", step)),
                                .legitimacy = NonEmptyString::of(
                                    "Runtime graph execution was admitted by the local harness"),
                                .success_criteria = {receipt::SuccessCriterion{
                                    NonEmptyString::of("process_exit"),
                                    NonEmptyString::of("cli-tool exits successfully"), true}}},
      .summary = NonEmptyString::of(fmt::format("Executed graph step {}", step)),
      .criterion_bindings = {criterion},
      .source_refs = refs.source_refs,
      .artifact_refs = std::move(act_artifacts),
      .closure = receipt::Closure{request.disposition, NonEmptyString::of("process_exit"),
                                  NonEmptyString::of(outcome), created_at}};

  // Copies act.id, so it must be built before the act is moved into the skeleton.
  receipt::Decision decision{
      .decision_id = NonEmptyString::of(fmt::format("dec_{}", step)),
      .choice = receipt::DecisionChoice::kOpen,
      .inputs = receipt::DecisionInputs{.signal_refs = refs.signal_refs},
      .proposed_intent =
          receipt::Intent{.purpose = NonEmptyString::of(fmt::format("Open runtime node {}", step)),
                          .legitimacy = NonEmptyString::of("Local graph execution requested this node")},
      .selected_act_id = act.id,
      .justification = receipt::DecisionJustification{NonEmptyString::of("runtime graph planner selected this node"),
                                                      refs.signal_refs},
      .artifact_refs = refs.artifact_refs};

  // The seal carries the summary from the request, whereas the act's closure carries the process
  // outcome text.
  receipt::Seal seal{.disposition = request.disposition,
                     .reason_code = NonEmptyString::of(request.reason_code),
                     .summary = NonEmptyString::of(request.summary),
                     .closed_at = created_at,
                     .last_observed_at = created_at,
                     .criteria = {criterion}};

  // Attempts 0 and 1 share the plain form. For harness "run" and step "build" that is
  // hrn_rcpt_run_build, and a second attempt gives hrn_rcpt_run_build_attempt_2, so retries get
  // ids of their own.
  const std::string provisional_id =
      request.attempt <= 1
          ? fmt::format("hrn_rcpt_{}_{}", request.harness_name, step)
          : fmt::format("hrn_rcpt_{}_{}_attempt_{}", request.harness_name, step, request.attempt);

  // The grants are the evidence references passed as an argument, not those in the material, which
  // go into the criterion.
  receipt::ReceiptSkeletonInput skeleton{.id = provisional_id,
                                         .subject_kind = "skill",
                                         .run_id = request.harness_name,
                                         .step_id = step,
                                         .created_at = request.created_at,
                                         .decisions = {std::move(decision)},
                                         .acts = {std::move(act)},
                                         .seal = std::move(seal),
                                         .signals = refs.signal_refs,
                                         .grant_refs = evidence_refs};
  receipt::Receipt receipt = receipt::build_unsigned_receipt(std::move(skeleton));
  // Sealing works on the receipt in place, so the object returned below is the sealed one. On
  // failure the receipt is discarded and just the message is passed on.
  if (auto sealed = receipt::seal_receipt(receipt, signing); !sealed) {
    return std::unexpected(adapters::RuntimeError::receipt_invalid(sealed.error().message()));
  }
  return receipt;
}

// Both pointers in the completion must be set: the output is read here or while sealing, and the
// material is dereferenced for the call.
std::expected<receipt::Receipt, adapters::RuntimeError> record_step_completion(const StepCompletion& completion,
                                                                     const receipt::ReceiptSigningContext& signing) {
  StepReceiptRequest request;
  // A closure replaces reason, summary and disposition together; there is no mixing with the
  // defaults.
  if (completion.closure) {
    request.reason_code = completion.closure->reason_code;
    request.summary = completion.closure->summary;
    request.disposition = completion.closure->disposition;
  } else {
    const bool failed = completion.output->status == adapters::SkillOutputStatus::kFailure;
    request.reason_code = failed ? "process_failed" : "process_closed";
    // The default summary says "completed" for a failed step too; the failure shows in the reason
    // code and the disposition.
    request.summary = fmt::format("step {} completed", completion.step_id);
    request.disposition = failed ? receipt::ClosureDisposition::kFailed : receipt::ClosureDisposition::kClosed;
  }
  request.harness_name = completion.harness_name;
  request.step_id = completion.step_id;
  request.output = completion.output;
  request.created_at = completion.created_at;
  request.attempt = completion.attempt;
  return seal_step_receipt(request, *completion.material, completion.evidence_refs, signing);
}

}  // namespace zelk::runner
