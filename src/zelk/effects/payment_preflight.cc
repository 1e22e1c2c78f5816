/*
 * Decides from a step's JSON inputs whether it is a payment step, then gathers what its spend
 * needs. Control runs in two stages: check_payment_preflight parses the authority and the commit
 * inputs, and its result goes, with the same inputs, to read_payment_admission_inputs, which works
 * out the spend scopes and admission identifiers. Both return an error for a refusal, an empty
 * optional when there is nothing to do, and a value otherwise, so callers must test two layers.
 * Checks stop at the first failure, which makes their order part of the behaviour. The helpers
 * keep no state between calls.
 */
#include "zelk/effects/payment_preflight.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/unicode.h"
#include "zelk/effects/payment_attenuation.h"

namespace zelk::effects {
namespace {

// Returns a pointer into the object, valid as long as that entry lives, or null when the key is
// absent. A key that holds JSON null is present, so it goes on to the type checks instead of
// counting as missing.
const base::JsonValue* input_member(const base::JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// Trimming serves the test alone and its result is dropped, so text that passes keeps its outer
// spaces.
bool blank_input_text(std::string_view text) { return base::trim_unicode(text).empty(); }

// The pointer handed back on success borrows from inputs and is never null, so callers may
// dereference it once they have ruled out the error.
PaymentResult<const base::JsonObject*> require_object_input(const base::JsonObject& inputs, std::string_view key) {
  const base::JsonValue* value = input_member(inputs, key);
  if (!value) return std::unexpected(payment_input_required(key));
  if (!value->is_object()) {
    return std::unexpected(PaymentError::rejected(fmt::format("{} must be an object before payment rail execution", key)));
  }
  return &value->as_object();
}

// Takes the first alias that is present and looks no further: if that one is blank or not a
// string, the read fails even when a later alias holds good text. Having none of the aliases is no
// error but an empty optional, which leaves the caller to decide whether the field is needed.
// Messages use the label, not the alias that matched.
PaymentResult<std::optional<std::string>> read_admission_string(const base::JsonObject& object,
                                                                std::initializer_list<std::string_view> aliases,
                                                                std::string_view label) {
  for (std::string_view alias : aliases) {
    const base::JsonValue* value = input_member(object, alias);
    if (!value) continue;
    if (!value->is_string()) {
      return std::unexpected(PaymentError::rejected(fmt::format("{} must be a string before payment rail execution", label)));
    }
    if (blank_input_text(value->as_string())) {
      return std::unexpected(PaymentError::rejected(fmt::format("{} must not be empty before payment rail execution", label)));
    }
    return std::optional<std::string>(value->as_string());
  }
  return std::optional<std::string>();
}

// Turns the empty optional from read_admission_string into a "required" refusal. The double
// dereference at the end unwraps the result and then the optional, so both tests must come first.
PaymentResult<std::string> require_admission_string(const base::JsonObject& object,
                                                    std::initializer_list<std::string_view> aliases,
                                                    std::string_view label) {
  auto text = read_admission_string(object, aliases, label);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(payment_input_required(label));
  return std::move(**text);
}

PaymentResult<std::optional<std::string>> read_run_id_field(const base::JsonObject& object) {
  return read_admission_string(object, {"run_id"}, "run_id");
}

// ZELK_RUN_ID, then the step's run_id, then the admission token's (or the
// admission's, when its token is no object).
PaymentResult<std::optional<std::string>> spend_run_id(const base::JsonObject& inputs, const PaymentRunContext& run) {
  // A blank run id from the environment falls through to the inputs, whereas a blank run_id inside
  // the inputs is refused by read_admission_string.
  if (run.run_id && !blank_input_text(*run.run_id)) return run.run_id;
  auto own = read_run_id_field(inputs);
  // Returns early both on a refusal and on a found id; only a step without run_id goes on to the
  // admission.
  if (!own || *own) return own;
  const base::JsonValue* admission = input_member(inputs, "payment_admission");
  // An admission of the wrong type yields no run id here rather than an error; read_admission_ids
  // is what refuses its shape.
  if (!admission || !admission->is_object()) return std::optional<std::string>();
  const base::JsonValue* token = input_member(admission->as_object(), "token");
  // A token object settles the matter: if it lacks run_id, the run_id beside it on the admission
  // is not consulted.
  if (token && token->is_object()) return read_run_id_field(token->as_object());
  return read_run_id_field(admission->as_object());
}

// An absent admission is allowed and gives an empty optional, but once one is present all three
// identifiers must be found.
PaymentResult<std::optional<PaymentAdmissionIds>> read_admission_ids(const base::JsonObject& inputs) {
  const base::JsonValue* value = input_member(inputs, "payment_admission");
  if (!value) return std::optional<PaymentAdmissionIds>();
  if (!value->is_object()) {
    return std::unexpected(PaymentError::rejected("payment_admission must be an object before payment rail execution"));
  }
  const base::JsonObject& admission = value->as_object();
  // token_digest stands in for a missing payment_admission_id here and for a missing
  // kernel_token_digest below, so an admission with just token_digest "sha256:t" gets that text
  // for both.
  auto id = require_admission_string(admission, {"payment_admission_id", "token_digest"},
                                     "payment_admission.payment_admission_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto movement = read_admission_string(admission, {"money_movement_id"}, "payment_admission.money_movement_id");
  if (!movement) return std::unexpected(std::move(movement.error()));
  std::string movement_id;
  // The admission's own money_movement_id wins; the token is searched only when that field is
  // absent. A blank one has already been refused above.
  if (*movement) {
    movement_id = std::move(**movement);
  } else {
    const base::JsonValue* token = input_member(admission, "token");
    if (!token || !token->is_object()) {
      return std::unexpected(payment_input_required("payment_admission.money_movement_id"));
    }
    auto from_token = require_admission_string(token->as_object(), {"money_movement_id"},
                                               "payment_admission.token.money_movement_id");
    if (!from_token) return std::unexpected(std::move(from_token.error()));
    movement_id = std::move(*from_token);
  }
  auto kernel_digest = require_admission_string(admission, {"kernel_token_digest", "token_digest"},
                                                "payment_admission.kernel_token_digest");
  if (!kernel_digest) return std::unexpected(std::move(kernel_digest.error()));
  return std::optional<PaymentAdmissionIds>(PaymentAdmissionIds{std::move(*id), std::move(movement_id), std::move(*kernel_digest)});
}

}  // namespace

PaymentResult<std::optional<PaymentPreflight>> check_payment_preflight(const base::JsonObject& inputs) {
  // Empty inputs would reach the same answer through the trigger tests below; this only gets there
  // sooner.
  if (inputs.empty()) return std::optional<PaymentPreflight>();
  const bool has_authority = inputs.contains("reserved_payment_authority");
  // A challenge or a capability reference marks a payment step by itself, so a missing authority
  // is then a refusal. Without either, it takes authority and idempotency together; one of them
  // alone is an ordinary step and its contents are not examined.
  if (inputs.contains("payment_challenge") || inputs.contains("spend_capability_ref")) {
    if (!has_authority) return std::unexpected(payment_input_required("reserved_payment_authority"));
  } else if (!has_authority || !inputs.contains("idempotency")) {
    return std::optional<PaymentPreflight>();
  }
  auto authority_object = require_object_input(inputs, "reserved_payment_authority");
  if (!authority_object) return std::unexpected(std::move(authority_object.error()));
  auto authority = parse_typed_payment_authority(**authority_object);
  if (!authority) return std::unexpected(std::move(authority.error()));
  PaymentPreflight preflight{std::move(*authority), std::nullopt, std::nullopt};
  // An authority without commit ends here with both optionals empty, so its idempotency and
  // capability inputs go unchecked, and read_payment_admission_inputs will return nothing for it.
  if (!has_verb(preflight.authority.child_authority, receipt::AuthorityVerb::kCommit)) return std::optional(std::move(preflight));

  // The shape of idempotency is checked before the capability, but its key only afterwards. With a
  // malformed capability and a blank key together, the capability is the one named.
  auto idempotency = require_object_input(inputs, "idempotency");
  if (!idempotency) return std::unexpected(std::move(idempotency.error()));
  const base::JsonValue* reference = input_member(inputs, "spend_capability_ref");
  if (!reference) return std::unexpected(payment_input_required("spend_capability_ref"));
  if (!reference->is_object()) {
    return std::unexpected(PaymentError::rejected("spend_capability_ref must be a Reference before payment rail execution"));
  }
  auto spend_ref = read_reference_input(reference, "spend_capability_ref");
  if (!spend_ref) return std::unexpected(std::move(spend_ref.error()));
  auto key = require_admission_string(**idempotency, {"key"}, "idempotency.key");
  if (!key) return std::unexpected(std::move(key.error()));
  // Both fields are filled only after the last check has passed, which keeps them present or
  // absent together.
  preflight.spend_capability_ref = std::move(*spend_ref);
  preflight.idempotency_key = std::move(*key);
  return std::optional(std::move(preflight));
}

PaymentResult<std::optional<PaymentAdmissionInputs>> read_payment_admission_inputs(const PaymentPreflight& preflight,
                                                                                   const base::JsonObject& inputs,
                                                                                   const PaymentRunContext& run) {
  const TypedPaymentAuthority& authority = preflight.authority;
  if (!authority.spend_capability_binding || !preflight.spend_capability_ref || !preflight.idempotency_key) {
    return std::optional<PaymentAdmissionInputs>();
  }
  const PaymentSpendCapabilityBinding& binding = *authority.spend_capability_binding;
  const receipt::AuthorityTerm& child = authority.child_authority;
  const std::string authority_ref = child.resource_ref.uri.str();
  // May be null when there is no limit to apply, hence the test of limit before each use below.
  const receipt::AuthorityEffectLimit* limit = payment_limit(child);

  std::optional<PaymentRunSpendScope> run_spend;
  // A period cap alone also creates a run scope, and so makes a run id necessary. With both caps
  // the smaller holds: 500 per run and 100 per period give a run cap of 100.
  if (limit && (limit->max_per_run_units || limit->max_per_period_units)) {
    uint64_t cap = limit->max_per_run_units ? *limit->max_per_run_units : *limit->max_per_period_units;
    if (limit->max_per_run_units && limit->max_per_period_units) {
      cap = std::min(*limit->max_per_run_units, *limit->max_per_period_units);
    }
    auto run_id = spend_run_id(inputs, run);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    if (!*run_id) {
      return std::unexpected(PaymentError::rejected(
          "payment authority with an aggregate spend cap requires a run_id before rail execution"));
    }
    run_spend = PaymentRunSpendScope{std::move(**run_id), authority_ref, cap};
  }

  std::optional<PaymentPeriodSpendScope> period_spend;
  // A period scope needs both a cap and a period name. The clock is consulted only in this branch,
  // so a missing time does not stop a spend without a period window.
  if (limit && limit->max_per_period_units && limit->period) {
    if (!run.now_seconds) {
      return std::unexpected(
          PaymentError::failed("reading wall clock for period window", "second time provided was later than self"));
    }
    // The window is identified by its first day as text, for example "2024-03-04" for a weekly
    // period at noon on 2024-03-10. An unsupported period name comes back as a rejection.
    auto start = period_window_start(limit->period->view(), *run.now_seconds);
    if (!start) return std::unexpected(PaymentError::rejected(start.error().message()));
    period_spend = PaymentPeriodSpendScope{authority_ref, limit->period->str(), std::move(*start),
                                           *limit->max_per_period_units};
  }

  // Read last, so a missing run id or clock is reported ahead of a malformed admission. An absent
  // admission passes through as an empty optional.
  auto admission = read_admission_ids(inputs);
  if (!admission) return std::unexpected(std::move(admission.error()));

  // The fields are matched by position, and rail, counterparty and currency are neighbouring
  // strings: swapping two would still compile. Rail and counterparty also go into the idempotency
  // key, so the same key text under another rail or counterparty makes a different key.
  return std::optional<PaymentAdmissionInputs>(PaymentAdmissionInputs{
      EffectIdempotencyKey{binding.rail, binding.counterparty, *preflight.idempotency_key},
      child.resource_ref,
      *preflight.spend_capability_ref,
      binding.rail,
      binding.counterparty,
      binding.currency,
      std::move(run_spend),
      std::move(period_spend),
      std::move(*admission),
      binding.amount_minor,
  });
}

}  // namespace zelk::effects
