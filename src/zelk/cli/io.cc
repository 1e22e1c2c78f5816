/*
 * Directs a command's output and surroundings either to the process or to memory. A captured Io
 * has its environment and directory filled in at creation, so the lazy lookups find them set and
 * do not ask the process. Both write paths pass the stop gate before choosing a destination,
 * captured or not.
 */
#include "zelk/cli/io.h"

#include <unistd.h>

#include <string>

#include "zelk/base/file_io.h"
#include "zelk/base/stop_gate.h"

namespace zelk::cli {

Io Io::captured(base::Environment env, std::filesystem::path cwd) {
  Io io;
  io.capture_ = true;
  io.env_ = std::move(env);
  io.cwd_ = std::move(cwd);
  return io;
}

bool Io::write_out(std::string_view text) {
  base::pass_stop_gate();
  if (capture_) {
    out_.append(text);
    return true;
  }
  return base::write_all(STDOUT_FILENO, text).has_value();
}

void Io::write_err(std::string_view text) {
  base::pass_stop_gate();
  if (capture_) {
    err_.append(text);
    return;
  }
  (void)base::write_all(STDERR_FILENO, text);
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
  // Only a preset directory is kept; a process-bound Io asks again on each call, so it follows a
  // later directory change.
  if (cwd_) return *cwd_;
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec);
  return dir;
}

std::optional<std::filesystem::path> Io::working_directory(std::string_view prefix) {
  auto dir = current_dir();
  if (dir) return std::move(*dir);
  std::string line(prefix);
  line += "failed to resolve cwd: " + base::os_error_text(dir.error()) + "\n";
  write_err(line);
  return std::nullopt;
}

}  // namespace zelk::cli
