// The runtime environment map: the runtime's only view of environment
// settings. Runners, step handlers and adapters read their switches from it,
// never from the process environment.
#pragma once

#include <array>
#include <string_view>

#include "zelk/base/environment.h"

namespace zelk::runner {

// Name -> value in byte order of the names; lent read-only to the runner.
using RunEnvironment = base::Environment;

// The seventeen variables a runtime snapshot copies, in reading order.
inline constexpr std::array<std::string_view, 17> kRuntimeEnvNames = {
    "PATH",
    "SystemRoot",
    "PATHEXT",
    "ZELK_RECEIPT_DIR",
    "ZELK_RECEIPT_SIGN_KID",
    "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64",
    "ZELK_RECEIPT_SIGN_ISSUER_TYPE",
    "ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY",
    "ZELK_MAX_FANOUT_CONCURRENCY",
    "ZELK_RUN_ID",
    "ZELK_PROJECT_DIR",
    "ZELK_CWD",
    "ZELK_PROVIDER_PERMISSION_GRANT_ID",
    "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES",
    "ZELK_HTTP_ALLOW_PRIVATE_NETWORK",
    "ZELK_REGISTRY_DIR",
    "ZELK_REGISTRY_URL",
};

// Copies the seventeen variables out of `snapshot`; a variable that is unset
// or not UTF-8 is left out, an empty one is kept. Never fails.
RunEnvironment runtime_env_snapshot(const base::Environment& snapshot);

}  // namespace zelk::runner
