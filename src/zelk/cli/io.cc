#include "zelk/cli/io.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelk::cli {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Io Io::captured(base::Environment env, std::filesystem::path cwd) {
  Io io;
  io.capture_ = true;
  io.env_ = std::move(env);
  io.cwd_ = std::move(cwd);
  return io;
}

bool Io::write_out(std::string_view text) {
  if (capture_) {
    out_.append(text);
    return true;
  }
  return write_all(STDOUT_FILENO, text);
}

void Io::write_err(std::string_view text) {
  if (capture_) {
    err_.append(text);
    return;
  }
  (void)write_all(STDERR_FILENO, text);
}

void Io::print_error(std::string_view message) {
  std::string line = "zelk: ";
  line.append(message);
  line.push_back('\n');
  write_err(line);
}

const base::Environment& Io::env() {
  if (!env_) env_ = base::Environment::snapshot();
  return *env_;
}

std::expected<std::filesystem::path, std::error_code> Io::current_dir() {
  if (cwd_) return *cwd_;
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec);
  return dir;
}

}  // namespace zelk::cli
