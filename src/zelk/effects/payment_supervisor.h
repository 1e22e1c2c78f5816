// The payment finality supervisor: confirms that a rail result settled and
// answers with settlement evidence. Fails closed: the local test supervisor,
// which trusts the rail result's own status, is used only when the process
// environment holds ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST=1; without
// that switch and without a manifest every request is refused.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/effects/payment_rail.h"

namespace zelk::effects {

struct PaymentFinalityRequest {
  std::string family;
  base::JsonObject payload;
};

struct PaymentFinalityEvidence {
  std::string family;
  base::JsonObject evidence;
};

class PaymentFinalitySupervisor {
 public:
  virtual ~PaymentFinalitySupervisor() = default;
  virtual std::expected<PaymentFinalityEvidence, PaymentFinalitySupervisorError> invoke(
      const PaymentFinalityRequest& request) const = 0;
};

// Chosen once per command from the process environment: a manifest named by
// ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST, else the local test supervisor
// under its switch, else one that is not configured. Never fails; a manifest
// that cannot be used makes every request fail with the reason.
std::shared_ptr<const PaymentFinalitySupervisor> configure_payment_finality_supervisor(
    const base::Environment& process_env);

}  // namespace zelk::effects
