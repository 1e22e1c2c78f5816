// The payment effect family: admits a spend only under a typed authority
// with its caps reserved, has the finality supervisor vouch for the rail's
// proof, seals the spend into effect state, answers a repeated spend from
// its sealed entry and never calls a rail twice for a key whose outcome is
// open or escalated.
#pragma once

#include <memory>

#include "zelk/base/environment.h"
#include "zelk/effects/payment_supervisor.h"
#include "zelk/runner/effect_family.h"

namespace zelk::runner {

// The family, vouched for by `supervisor`; without a configured effect-state
// store it keeps state beside the receipts `command_env` stores runs in.
std::shared_ptr<const EffectFamily> make_payment_family(
    std::shared_ptr<const effects::PaymentFinalitySupervisor> supervisor, base::Environment command_env);

}  // namespace zelk::runner
