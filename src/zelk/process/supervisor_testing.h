// The supervisor program started directly, as bubblewrap starts it: its
// pipe as descriptor 3, its own program (supervisor_program()) as
// descriptor 4, started from /proc/self/fd/4. For tests that speak its
// protocol byte for byte.
#pragma once

#include <string>
#include <vector>

namespace zelk::process::testing {

struct SupervisorRun {
  int exit_code = -1;    // how the supervisor exited (-1: not by exit)
  std::string report;    // everything it wrote on its pipe
  std::string out;       // its command's standard output
  std::string err;       // its own standard error and its command's
};

// Runs the supervisor with `args` after its path and `env` as its whole
// environment; `without_capabilities` starts it with none, none in its
// bounding set either (as bubblewrap leaves it; needs root). Fails the test
// where it cannot start it.
SupervisorRun run_supervisor(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             bool without_capabilities = false);

}  // namespace zelk::process::testing
