// The MCP test peers (tests/peers: the Content-Length python server and the
// pinned server-everything, installed by scripts/bootstrap) and the checks
// that a server and what it started are gone and reaped.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "support/test_support.h"

namespace zelk::adapters::mcp_peers {

inline const std::filesystem::path kPeers = std::filesystem::path(ZELK_SOURCE_DIR) / "tests" / "peers";
inline const std::filesystem::path kFramedServer = kPeers / "mcp_framed_server.py";
inline const std::filesystem::path kEverythingServer =
    kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// The number after "<name>=" in `text` (the framed server reports "pid=" and
// "grandchild="), or -1.
inline pid_t pid_in(const std::string& text, const std::string& name) {
  std::smatch match;
  std::regex pattern(name + "=(\\d+)");
  return std::regex_search(text, match, pattern) ? static_cast<pid_t>(std::stol(match[1])) : -1;
}

inline pid_t pid_from_file(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::stol(zelk::testing::read_file(file)));
}

// True when this process has no child at all, running or waiting to be reaped.
inline bool no_children_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// True once nothing of `pid` is left, not even a zombie: it was reaped.
inline bool reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Adopts orphans while it lives, so a test can reap a grandchild itself.
class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Under a SubreaperScope: the grandchild was adopted here when the server
// died and must have been killed with its group, so it is (or is about to
// be) a zombie to collect. Collects it, killing it first if it still runs.
inline ::testing::AssertionResult grandchild_was_killed(pid_t grandchild) {
  if (grandchild <= 0) return ::testing::AssertionFailure() << "no grandchild pid";
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd < 0) return ::testing::AssertionFailure() << "grandchild " << grandchild << " cannot be watched";
  pollfd exit{pidfd, POLLIN, 0};
  const bool ended = ::poll(&exit, 1, 10000) == 1;
  ::close(pidfd);
  if (!ended) ::kill(grandchild, SIGKILL);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(grandchild), &info, WEXITED) != 0) {
    return ::testing::AssertionFailure() << "grandchild " << grandchild << " was not ours to reap";
  }
  if (!ended) return ::testing::AssertionFailure() << "grandchild " << grandchild << " outlived the call";
  if (info.si_code != CLD_KILLED || info.si_status != SIGKILL) {
    return ::testing::AssertionFailure() << "grandchild ended with code " << info.si_code << " status "
                                         << info.si_status;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zelk::adapters::mcp_peers
