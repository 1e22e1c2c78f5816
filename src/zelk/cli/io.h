// What a command front end talks to: standard output and error, the
// environment snapshot and the process working directory. Front ends take all
// of these through Io so tests can run them with captured output and a
// controlled environment.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/base/environment.h"

namespace zelk::cli {

class Io {
 public:
  // Bound to the process: descriptors 1 and 2, its environment and its working
  // directory. Nothing is read until a front end asks for it.
  Io() = default;

  // For tests: output is kept in memory, the environment and working
  // directory are the given ones.
  static Io captured(base::Environment env, std::filesystem::path cwd);

  // Writes a result to standard output in one write (retrying short writes);
  // false when the write failed, which turns the command's status into 1.
  bool write_out(std::string_view text);
  // Writes to standard error; failures are ignored everywhere.
  void write_err(std::string_view text);
  // The failure line: "zelk: " + message + newline on standard error.
  void print_error(std::string_view message);

  // The environment snapshot, taken on the first call and then kept, so one
  // command sees one environment.
  const base::Environment& env();
  // The process working directory (getcwd), or the system error.
  std::expected<std::filesystem::path, std::error_code> current_dir();
  // The working directory, or nothing after "{prefix}failed to resolve cwd:
  // {system text}" on standard error; the command then ends with status 1.
  std::optional<std::filesystem::path> working_directory(std::string_view prefix = "zelk: ");

  // What a captured Io received.
  const std::string& captured_out() const { return out_; }
  const std::string& captured_err() const { return err_; }

 private:
  bool capture_ = false;
  std::optional<base::Environment> env_;
  std::optional<std::filesystem::path> cwd_;
  std::string out_;
  std::string err_;
};

}  // namespace zelk::cli
