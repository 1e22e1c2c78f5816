// The runtime environment map: the runtime's only view of environment
// settings. Runners, step handlers, effect families and adapters read their
// switches from it, never from the process environment.
#pragma once

#include "zelk/base/environment.h"

namespace zelk::runner {

// Name -> value in byte order of the names; lent read-only to the runner.
using RunEnvironment = base::Environment;

}  // namespace zelk::runner
