#include "zelk/process/child_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/kernel/env_names.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSandboxTempPurpose = "zelk-local-sandbox";
constexpr std::string_view kInputsTempPurpose = "zelk-cli-inputs";
// The random part of the directories of runs before they held them locked:
// 8 bytes as hexadecimal. A held directory's has kHeldTemporarySuffixDigits.
constexpr std::size_t kUnheldRandomSuffixLength = 16;

// "<purpose>-<pid>-<nanoseconds>-": the random part the temp helper appends
// keeps the name unguessable; the pid tells older runs whose it is.
std::string temp_prefix(std::string_view purpose) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}-{}-{}-", purpose, ::getpid(), nanos < 0 ? 0 : nanos);
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The maker of the run directory `name` (whether it holds the directory:
// a random part of the held length) when the name is exactly
// "<purpose>-<pid>-<nanoseconds>-<random>" for one of the run directories,
// else nothing. A run killed before its cleanup leaves its directories
// behind; the next run's making sweeps those no run holds any more. A run
// holds its own locked for its life, and the kernel lets go when it dies,
// so the pid in the name does not matter (in a pid namespace of its own,
// every other run's pid looks gone); names of runs before the lock (a
// shorter random part) go by their pid, as those runs judged them.
std::optional<base::TempDirMaker> run_temp_dir_maker(std::string_view name) {
  for (std::string_view purpose : {kSandboxTempPurpose, kInputsTempPurpose}) {
    if (!name.starts_with(purpose) || name.size() <= purpose.size() || name[purpose.size()] != '-') continue;
    std::string_view rest = name.substr(purpose.size() + 1);
    std::size_t pid_end = rest.find('-');
    if (pid_end == std::string_view::npos) return std::nullopt;
    std::string_view pid_text = rest.substr(0, pid_end);
    rest = rest.substr(pid_end + 1);
    std::size_t nanos_end = rest.find('-');
    if (nanos_end == std::string_view::npos) return std::nullopt;
    std::string_view random = rest.substr(nanos_end + 1);
    const bool held = random.size() == base::kHeldTemporarySuffixDigits;
    if (!is_digits(pid_text) || pid_text[0] == '0' || !is_digits(rest.substr(0, nanos_end)) ||
        (!held && random.size() != kUnheldRandomSuffixLength) || !is_lower_hex(random)) {
      return std::nullopt;
    }
    pid_t pid = 0;
    auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size()) return std::nullopt;
    return base::TempDirMaker{pid, held};
  }
  return std::nullopt;
}

ProcessError run_temp_dir_error(const char* context, const base::StoreDirectoryError& error) {
  if (error.kind == base::StoreDirectoryError::Kind::kIo) return ProcessError::io(context, IoFailure::from_os(error.error));
  return ProcessError::io(context, IoFailure::custom(std::errc::permission_denied, error.message()));
}

// A directory for this run that it holds, made in `wanted` (the
// process's temporary directory) or where base::make_own_temp_dir says
// instead, after what killed runs left there is swept: the last of
// `dirs`. "<context>: <why not>" when it could not be.
std::expected<void, ProcessError> create_run_temp_dir(const fs::path& wanted, std::string_view purpose,
                                                      std::vector<base::HeldTempDir>& dirs, const char* context) {
  // path access: the process's temporary directory, opened and judged as a parent of zelk's own directories
  auto dir = base::make_own_temp_dir(wanted, temp_prefix(purpose), run_temp_dir_maker);
  if (!dir) return std::unexpected(run_temp_dir_error(context, dir.error()));
  dirs.push_back(std::move(*dir));
  return {};
}

}  // namespace

const std::vector<std::string>& default_env_allowlist() {
  static const std::vector<std::string> names = {"PATH", "HOME",       "TMPDIR",  "TMP",     "TEMP",
                                                 "SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"};
  return names;
}

std::string input_variable_name(std::string_view key) {
  std::string name = "ZELK_INPUT_";
  bool pending_separator = false;
  bool kept_any = false;
  for (char c : key) {
    if (base::is_ascii_alnum(c)) {
      if (pending_separator && kept_any) name.push_back('_');
      pending_separator = false;
      kept_any = true;
      name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    } else {
      pending_separator = true;
    }
  }
  return name;
}

std::expected<std::optional<fs::path>, ProcessError> create_sandbox_temp_dir(
    const SandboxDecl& sandbox, const std::optional<SandboxEnforcer>& enforcer, const fs::path& system_temp,
    base::Environment& working_env, std::vector<base::HeldTempDir>& dirs) {
  if (!sandbox || sandbox->profile == kernel::SandboxProfile::kUnrestrictedLocalDev || !enforcer ||
      enforcer->kind == SandboxEnforcer::Kind::kDirect) {
    return std::optional<fs::path>();
  }
  auto made = create_run_temp_dir(system_temp, kSandboxTempPurpose, dirs, "creating sandbox private temp dir");
  if (!made) return std::unexpected(made.error());
  const fs::path& dir = dirs.back().path;
  std::string text = display_path(dir);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) working_env.set(name, text);
  return std::optional<fs::path>(dir);
}

std::expected<base::Environment::Map, ProcessError> build_sandbox_env_allowlist(const SandboxDecl& sandbox,
                                                                                const base::Environment& working_env) {
  base::Environment::Map child;
  for (const std::string& name : default_env_allowlist()) {
    if (auto value = working_env.get(name)) child.insert_or_assign(name, std::string(*value));
  }
  if (sandbox && sandbox->env_allowlist) {
    for (const std::string& name : *sandbox->env_allowlist) {
      if (kernel::is_secret_like_env_name(name)) {
        return std::unexpected(ProcessError::sandbox_violation(
            fmt::format("sandbox env_allowlist cannot include reserved zelk environment variable {}", name)));
      }
      if (auto value = working_env.get(name)) child.insert_or_assign(name, std::string(*value));
    }
  }
  auto workspace = resolve_sandbox_base_dir(working_env);
  if (!workspace) return std::unexpected(workspace.error());
  auto dir = workspace_or_current_dir(*workspace, "resolving workspace cwd");
  if (!dir) return std::unexpected(dir.error());
  child.insert_or_assign("ZELK_CWD", display_path(*dir));
  return child;
}

std::expected<base::Environment::Map, ProcessError> build_child_environment(const SandboxDecl& sandbox,
                                                                            const base::Environment& working_env,
                                                                            const fs::path& system_temp,
                                                                            const base::JsonObject& inputs,
                                                                            std::vector<base::HeldTempDir>& dirs,
                                                                            const std::optional<PrivateDirAt>& private_dir) {
  auto child = build_sandbox_env_allowlist(sandbox, working_env);
  if (!child) return child;
  auto json = base::to_compact_json(base::JsonValue(inputs));
  if (!json) return std::unexpected(ProcessError::json("serializing runtime inputs", json.error().message()));
  if (json->size() <= kInputsJsonVariableLimit) {
    child->insert_or_assign("ZELK_INPUTS_JSON", std::move(*json));
  } else {
    fs::path dir;
    base::OwnedFd inputs_dir;
    int dir_fd = -1;
    if (private_dir) {
      // Only this user enters the private directory, which goes with
      // everything in it.
      const std::string name(kInputsTempPurpose);
      if (::mkdirat(private_dir->fd, name.c_str(), 0700) != 0) {
        return std::unexpected(ProcessError::io("creating inputs temp dir", IoFailure::from_os(errno)));
      }
      inputs_dir = base::OwnedFd(::openat(private_dir->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inputs_dir.valid()) {
        return std::unexpected(ProcessError::io("creating inputs temp dir", IoFailure::from_os(errno)));
      }
      dir = private_dir->path / name;
      dir_fd = inputs_dir.get();
    } else {
      fs::path base_dir = system_temp;
      for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        if (auto v = working_env.get(name)) base_dir = std::string(*v);
      }
      auto made = create_run_temp_dir(base_dir, kInputsTempPurpose, dirs, "creating inputs temp dir");
      if (!made) return std::unexpected(made.error());
      dir = dirs.back().path;
      dir_fd = dirs.back().fd();
    }
    if (auto written = base::create_private_file_at(dir_fd, "inputs.json", *json); !written) {
      return std::unexpected(ProcessError::io("creating inputs temp file", IoFailure::from_os(written.error())));
    }
    child->insert_or_assign("ZELK_INPUTS_PATH", display_path(dir / "inputs.json"));
  }
  std::map<std::string, std::string_view> names;  // variable name -> the key that made it
  for (const auto& [key, value] : inputs) {
    auto rendered = render_input_value(value);
    if (!rendered) return std::unexpected(rendered.error());
    if (rendered->size() > kInputVariableLimit) continue;
    std::string name = input_variable_name(key);
    if (auto it = names.find(name); it != names.end()) {
      return std::unexpected(ProcessError::sandbox_violation(
          fmt::format("input keys {} and {} collide on environment variable {}", it->second, key, name)));
    }
    names.emplace(name, key);
    child->insert_or_assign(std::move(name), std::move(*rendered));
  }
  return child;
}

}  // namespace zelk::process
