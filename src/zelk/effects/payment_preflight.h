// Whether a step is a payment step and, when it is, everything its spend
// needs before it reaches a rail: the typed authority, the spend capability,
// the idempotency key, the run and period spend scopes and the admission
// identifiers. Reads only; every refusal names the input it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/effects/effect_state_records.h"
#include "zelk/effects/effect_state_rules.h"
#include "zelk/effects/payment_authority.h"
#include "zelk/effects/payment_error.h"

namespace zelk::effects {

struct PaymentPreflight {
  TypedPaymentAuthority authority;
  // Both present exactly when the child authority lists commit.
  std::optional<base::Reference> spend_capability_ref;
  std::optional<std::string> idempotency_key;
};

struct PaymentAdmissionIds {
  std::string payment_admission_id;
  std::string money_movement_id;
  std::string kernel_token_digest;
};

struct PaymentAdmissionInputs {
  EffectIdempotencyKey key;
  base::Reference authority_resource_ref;
  base::Reference spend_capability_ref;
  std::string rail;
  std::string counterparty;
  std::string currency;
  std::optional<PaymentRunSpendScope> run_spend;
  std::optional<PaymentPeriodSpendScope> period_spend;
  std::optional<PaymentAdmissionIds> admission;
  uint64_t amount_minor = 0;
};

// Nothing when the inputs do not make a payment step; else the preflight or
// the first refusal.
PaymentResult<std::optional<PaymentPreflight>> check_payment_preflight(const base::JsonObject& inputs);

// What the run's environment and clock contribute: ZELK_RUN_ID as set (a
// blank value counts as unset) and the wall clock in whole seconds since the
// epoch (nothing when it reads before the epoch).
struct PaymentRunContext {
  std::optional<std::string> run_id;
  std::optional<int64_t> now_seconds;
};

// Nothing when the spend is not bound (no binding, capability or key).
PaymentResult<std::optional<PaymentAdmissionInputs>> read_payment_admission_inputs(const PaymentPreflight& preflight,
                                                                                   const base::JsonObject& inputs,
                                                                                   const PaymentRunContext& run);

}  // namespace zelk::effects
