// The doctor's subjects of the operator environment: `authority` (receipt
// signer, verification key, effect-state store, provider permission grant)
// and `registry` (the target an install would use, the skill caches, the
// manifest trust keys, the installation identity). They read only the
// environment snapshot and paths derived from it: no registry is contacted,
// no key decoded for signing, no effect-state store opened. Every problem
// becomes a finding; the reports never fail.
#pragma once

#include <filesystem>

#include "zelk/base/environment.h"
#include "zelk/workspace/doctor_report.h"

namespace zelk::workspace {

// Four findings: signer, verification key, effect state, provider grant.
DoctorReport collect_authority_diagnostics(const base::Environment& env, const std::filesystem::path& cwd);

// Five findings: target, official cache, global cache, trust keys,
// installation identity.
DoctorReport collect_registry_diagnostics(const base::Environment& env, const std::filesystem::path& cwd);

}  // namespace zelk::workspace
