/*
 * Starts shell children that carry a mark in their environment, then uses that mark to find and
 * kill those that outlive a test.
 */
#include "zelk/process/marked_process_testing.h"

#include <signal.h>

namespace zelk::process::testing {

ProcessSpawnRequest marked_shell(const Marked& m, const std::string& script, std::chrono::nanoseconds timeout) {
  ProcessSpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  r.label = "cli-tool";
  r.timeout = timeout;
  r.env = {{"PATH", "/usr/bin:/bin"}, {"DIR", m.dir.string()}, {"MARK", m.mark}};
  r.capture_limit = 1 << 16;
  return r;
}

std::vector<pid_t> MarkedDeathTest::marked_left() const {
  std::vector<pid_t> left =
      zelk::testing::processes_with_environment_after("MARK=" + m_.mark, std::chrono::milliseconds(10000));
  // The killed pids are still returned, so a caller can check that the list was empty.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

}  // namespace zelk::process::testing
