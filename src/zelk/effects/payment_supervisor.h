// The payment finality supervisor: confirms that a rail result settled and
// answers with settlement evidence. Fails closed: the local test supervisor,
// which trusts the rail result's own status, is used only when the process
// environment holds ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST=1; without
// that switch and without a manifest every request is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/effects/payment_rail.h"
#include "zelk/process/protected_paths.h"

namespace zelk::effects {

struct PaymentFinalityRequest {
  std::string family;
  base::JsonObject payload;
  // What the run writes or a later run trusts: a supervisor started as a
  // process may be granted none of it.
  process::ProtectedPaths protected_paths;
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

// The supervisor of a command that names no manifest: the local test
// supervisor when ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST is exactly "1"
// in the process environment, else one that refuses every request as not
// configured. (A manifest's supervisor runs an external adapter, which only
// the runner may start.)
std::shared_ptr<const PaymentFinalitySupervisor> local_payment_finality_supervisor(const base::Environment& process_env);

// A supervisor whose manifest could not be used: every request fails with
// InvalidEvidence carrying `message` unchanged.
std::shared_ptr<const PaymentFinalitySupervisor> unusable_payment_finality_supervisor(std::string message);

}  // namespace zelk::effects
