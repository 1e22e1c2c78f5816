#include "zelk/base/environment_secrets.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zelk/base/file_io.h"

extern char** environ;

namespace zelk::base {
namespace {

std::expected<std::string, std::error_code> read_own_stat() {
  // path access: this process's own status in /proc
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // One line of a few hundred bytes: the command name is at most 16 bytes.
  auto text = read_up_to(fd, 4096);
  ::close(fd);
  return text;
}

// The environment block the kernel shows in /proc/self/environ: fields 50
// and 51 (env_start, env_end) of /proc/self/stat. `environ` cannot say where
// it is once setenv or putenv has repointed its entries.
std::expected<std::pair<char*, char*>, std::error_code> original_environment_block() {
  auto stat = read_own_stat();
  if (!stat) return std::unexpected(stat.error());
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after it start behind its last ')', at field 3.
  std::size_t pos = stat->rfind(')');
  if (pos == std::string::npos) return std::unexpected(std::make_error_code(std::errc::protocol_error));
  constexpr int kFirstField = 3;
  constexpr int kEnvStartField = 50;
  std::uintptr_t bounds[2] = {0, 0};
  int field = kFirstField - 1;
  const char* p = stat->data() + pos + 1;
  const char* end = stat->data() + stat->size();
  while (p < end && field < kEnvStartField + 1) {
    while (p < end && *p == ' ') ++p;
    const char* token_end = p;
    while (token_end < end && *token_end != ' ' && *token_end != '\n') ++token_end;
    ++field;
    if (field >= kEnvStartField) {
      auto parsed = std::from_chars(p, token_end, bounds[field - kEnvStartField]);
      if (parsed.ec != std::errc() || parsed.ptr != token_end) {
        return std::unexpected(std::make_error_code(std::errc::protocol_error));
      }
    }
    p = token_end;
  }
  if (field < kEnvStartField + 1 || bounds[0] == 0 || bounds[1] < bounds[0]) {
    return std::unexpected(std::make_error_code(std::errc::protocol_error));
  }
  return std::pair{reinterpret_cast<char*>(bounds[0]), reinterpret_cast<char*>(bounds[1])};
}

}  // namespace

std::expected<void, std::error_code> hide_environment_secrets(const std::function<bool(std::string_view)>& is_secret) {
  std::error_code flag_error;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) flag_error = last_error();
  auto block = original_environment_block();
  if (!block) return std::unexpected(block.error());
  auto [p, end] = *block;
  while (p < end) {
    char* entry_end = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (entry_end == nullptr) entry_end = end;
    std::string_view entry(p, static_cast<std::size_t>(entry_end - p));
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos && is_secret(entry.substr(0, eq))) {
      std::memset(p + eq + 1, '*', entry.size() - eq - 1);
    }
    p = entry_end + 1;
  }
  if (flag_error) return std::unexpected(flag_error);
  return {};
}

std::expected<void, std::error_code> hide_process_environment() {
  // Never freed: the C library keeps pointing at these entries for the life
  // of the process, as it did at the block. `entries` keeps every copy, also
  // those unsetenv later drops from the array `environ` points at.
  static auto* const entries = new std::vector<std::string>();
  static auto* const pointers = new std::vector<char*>();
  if (pointers->empty()) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries->emplace_back(*entry);
    for (std::string& entry : *entries) pointers->push_back(entry.data());
    pointers->push_back(nullptr);
    environ = pointers->data();
  }
  return hide_environment_secrets([](std::string_view) { return true; });
}

}  // namespace zelk::base
