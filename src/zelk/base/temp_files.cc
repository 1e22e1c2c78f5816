#include "zelk/base/temp_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

}  // namespace

std::string random_bytes(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a kernel that has it once the pool is ready;
      // reading the device keeps the bytes unpredictable if it ever does.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      ssize_t m = ::read(fd, raw.data() + filled, bytes - filled);
      ::close(fd);
      if (m <= 0) std::abort();
      n = m;
    }
    filled += static_cast<std::size_t>(n);
  }
  return raw;
}

std::string random_hex(std::size_t bytes) { return hex_lower(random_bytes(bytes)); }

std::filesystem::path system_temp_dir(const Environment& process_env) {
  auto dir = process_env.get("TMPDIR");
  if (dir && !dir->empty()) return std::string(*dir);
  return "/tmp";
}

std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(const std::filesystem::path& parent,
                                                                              std::string_view prefix) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  constexpr int kAttempts = 8;
  std::error_code last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path candidate = parent / (std::string(prefix) + random_hex(8));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    last = last_error();
    if (errno != EEXIST) break;
  }
  return std::unexpected(last);
}

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path, std::string_view content) {
  return create_new_file(path, content, 0600);
}

std::expected<void, std::error_code> remove_path_tree(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  if (status.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace zelk::base
