// How a sandbox proves its posture from inside, in the command's own
// sandbox, before the command starts: the supervisor there (supervisor.h),
// which bubblewrap starts ahead of the command, must hold no capability, none
// in its bounding set either (a process that kept one could undo its
// read-only binds), must not see the host's own file at a host path that
// lies outside every bind, and must hold as its working directory the one
// its path leads to now, reached through the same mount (it enters it again
// once its own binds are made, so no relative name reaches beneath them), and
// every other process it sees in the sandbox's /proc (bubblewrap's own first
// among them) must hold its working directory, its root and each directory
// it holds open either out of reach or where its path leads now.
// zelk names that host path, with its identity on the host, in the
// supervisor's argument; the supervisor refuses, without starting the
// command, when any test fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::process {

// A host file or directory and its identity here; inside the sandbox there
// must be nothing at `path`, or something else.
struct HiddenHostPath {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const HiddenHostPath&, const HiddenHostPath&) = default;
};

struct SandboxSelfCheck {
  std::optional<HiddenHostPath> hidden;  // nothing: no host path lies outside the binds
  friend bool operator==(const SandboxSelfCheck&, const SandboxSelfCheck&) = default;
};

// The first of /etc/passwd and /tmp that exists here and that no path of
// `binds` (the sandbox's bind destinations) covers. A bind of "/" lies
// beneath `own_mounts` (the sandbox's own /proc, /dev and /tmp) and covers
// nothing in them. Nothing when both are covered.
std::optional<HiddenHostPath> hidden_host_path(const std::vector<std::filesystem::path>& binds,
                                               const std::vector<std::filesystem::path>& own_mounts);

// The supervisor's argument that asks for the check: "--self-check", or
// "--self-check=<device>:<inode>:<path>" with a hidden path.
std::string sandbox_self_check_argument(const SandboxSelfCheck& check);

}  // namespace zelk::process
