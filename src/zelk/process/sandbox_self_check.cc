/*
 * Finds a host path that no bind exposes and encodes its identity as text for the supervisor. The
 * path found by hidden_host_path travels in a SandboxSelfCheck to sandbox_self_check_argument.
 */
#include "zelk/process/sandbox_self_check.h"

#include <sys/stat.h>

#include "zelk/process/sandbox_paths.h"
#include "zelk/process/supervisor_protocol.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;

// With only "/" bound and /tmp an own mount, /etc/passwd is covered but /tmp is not. A narrower
// bind counts even inside an own mount.
bool covers(const fs::path& bind, const fs::path& candidate, const std::vector<fs::path>& own_mounts) {
  if (!path_is_within(candidate, bind)) return false;
  if (bind != "/") return true;
  for (const fs::path& own : own_mounts) {
    if (path_is_within(candidate, own)) return false;
  }
  return true;
}

}  // namespace

std::optional<HiddenHostPath> hidden_host_path(const std::vector<fs::path>& binds,
                                               const std::vector<fs::path>& own_mounts) {
  for (const char* candidate : {"/etc/passwd", "/tmp"}) {
    struct stat st {};
    // path access: host paths the sandbox must hide, looked at in place
    if (::lstat(candidate, &st) != 0) continue;
    bool covered = false;
    for (const fs::path& bind : binds) covered = covered || covers(bind, candidate, own_mounts);
    if (!covered) return HiddenHostPath{candidate, st.st_dev, st.st_ino};
  }
  return std::nullopt;
}

std::string sandbox_self_check_argument(const SandboxSelfCheck& check) {
  std::string argument(ZELK_SELF_CHECK_ARGUMENT);
  if (check.hidden) {
    // The path goes last because it may itself contain ':', as in 2049:131:/etc/pass:wd.
    argument += "=" + std::to_string(check.hidden->device) + ":" + std::to_string(check.hidden->inode) + ":" +
                check.hidden->path;
  }
  return argument;
}

}  // namespace zelk::process
