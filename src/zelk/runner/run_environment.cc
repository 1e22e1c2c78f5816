/*
 * Copies from a snapshot just the variables in kRuntimeEnvNames that yield a text value; the
 * others are left out of the map.
 */
#include "zelk/runner/run_environment.h"

#include <string>

namespace zelk::runner {

RunEnvironment runtime_env_snapshot(const base::Environment& snapshot) {
  RunEnvironment::Map vars;
  for (std::string_view name : kRuntimeEnvNames) {
    if (auto value = snapshot.text(name)) vars.emplace(std::string(name), std::string(*value));
  }
  return RunEnvironment(std::move(vars));
}

}  // namespace zelk::runner
