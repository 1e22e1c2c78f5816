#include "zelk/process/sandbox_self_check.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>

#include "zelk/process/sandbox_paths.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSelfCheck = "--self-check";

bool covers(const fs::path& bind, const fs::path& candidate, const std::vector<fs::path>& own_mounts) {
  if (!path_is_within(candidate, bind)) return false;
  if (bind != "/") return true;
  for (const fs::path& own : own_mounts) {
    if (path_is_within(candidate, own)) return false;
  }
  return true;
}

// Reads "<number>:" at the front of `text`, dropping it.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + text.size() || *end != ':') return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return value;
}

}  // namespace

std::optional<HiddenHostPath> hidden_host_path(const std::vector<fs::path>& binds,
                                               const std::vector<fs::path>& own_mounts) {
  for (const char* candidate : {"/etc/passwd", "/tmp"}) {
    struct stat st {};
    if (::lstat(candidate, &st) != 0) continue;
    bool covered = false;
    for (const fs::path& bind : binds) covered = covered || covers(bind, candidate, own_mounts);
    if (!covered) return HiddenHostPath{candidate, st.st_dev, st.st_ino};
  }
  return std::nullopt;
}

std::string sandbox_self_check_argument(const SandboxSelfCheck& check) {
  std::string argument(kSelfCheck);
  if (check.hidden) {
    argument += "=" + std::to_string(check.hidden->device) + ":" + std::to_string(check.hidden->inode) + ":" +
                check.hidden->path;
  }
  return argument;
}

std::optional<SandboxSelfCheck> read_sandbox_self_check_argument(std::string_view argument) {
  if (!argument.starts_with(kSelfCheck)) return std::nullopt;
  argument.remove_prefix(kSelfCheck.size());
  if (argument.empty()) return SandboxSelfCheck{};
  if (argument.front() != '=') return std::nullopt;
  argument.remove_prefix(1);
  HiddenHostPath hidden;
  const auto device = take_number(argument);
  const auto inode = device ? take_number(argument) : std::nullopt;
  if (!inode || argument.empty()) return std::nullopt;
  return SandboxSelfCheck{HiddenHostPath{std::string(argument), *device, *inode}};
}

std::optional<std::string> refuse_sandbox_posture(const SandboxSelfCheck& check) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return "cannot read its capabilities";
  for (const __user_cap_data_struct& d : data) {
    if (d.effective != 0 || d.permitted != 0) return "holds capabilities";
  }
  for (int cap = 0; cap < 64; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;  // past the last capability this kernel knows
    if (held == 1) return "may gain capabilities";
  }
  if (check.hidden) {
    struct stat st {};
    if (::lstat(check.hidden->path.c_str(), &st) == 0 && st.st_dev == check.hidden->device &&
        st.st_ino == check.hidden->inode) {
      return "sees the host's " + check.hidden->path;
    }
  }
  return std::nullopt;
}

}  // namespace zelk::process
