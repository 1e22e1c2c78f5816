// Chooses the payment finality supervisor of a command. A manifest named by
// ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST makes it an external adapter,
// started once per request through the one external-adapter client (so the
// runner, which may reach both the adapters and the payment family, owns it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/effects/payment_supervisor.h"

namespace zelk::runner {

// Reads the process environment once and never fails: a manifest that cannot
// be read or parsed gives a supervisor refusing every request with
// "ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST={path} is invalid: {reason}";
// without a manifest, the local choice of the effects layer (the test
// supervisor only under its switch).
std::shared_ptr<const effects::PaymentFinalitySupervisor> configure_payment_finality_supervisor(
    const base::Environment& process_env);

// The manifest file the command's supervisor is read from, if it names one:
// a definition its runs trust.
std::optional<std::filesystem::path> payment_finality_supervisor_manifest(const base::Environment& process_env);

// The token of a proof reference in the adapter's invocation ids: ASCII
// letters, digits and "-" stay; every other character becomes one "_".
std::string payment_finality_token(std::string_view proof_ref);

}  // namespace zelk::runner
