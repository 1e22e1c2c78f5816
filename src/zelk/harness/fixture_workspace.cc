/*
 * Builds the throwaway repository a fixture declares and supplies the placeholder values its texts
 * may use. Preparation picks the declaration, makes a scratch directory, writes the declared files
 * with placeholders filled in, and optionally turns the result into a git repository. Each
 * declared key is first resolved by name below the root, then written through the root's open
 * descriptor. Child processes get a filtered environment, and git gets a still narrower one. The
 * returned workspace owns the scratch directory, and files meant to look modified are written
 * after the baseline commit.
 */
#include "zelk/harness/fixture_workspace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/kernel/env_names.h"
#include "zelk/process/capture.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;

// The repository needs its own identity because run_fixture_git shuts out global and system
// configuration, and git refuses to commit when it has no identity.
constexpr std::string_view kGitEmail = "fixture@zelk.invalid";
constexpr std::string_view kGitName = "zelk fixture";

// Decoding is lossy, so git output that is not valid UTF-8 still gives a readable message.
std::string trimmed_text(const std::string& bytes) { return std::string(base::trim_unicode(base::utf8_lossy(bytes))); }

}  // namespace

// The directory already held is removed before the new one is taken over, otherwise it would be
// left behind. Clearing the source's path makes its own remove() do nothing; without that, two
// objects would delete the same directory. The self check keeps an object from deleting what it is
// about to keep.
ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::move(other.dir_);
    other.dir_.path.clear();
  }
  return *this;
}

// An empty path means nothing is held. Resetting the member afterwards makes a second call
// harmless, and a failed removal is ignored because there is no result to report it through.
void ScratchDirectory::remove() {
  if (dir_.path.empty()) return;
  (void)base::remove_held_temp_dir(dir_);
  dir_ = base::HeldTempDir{};
}

std::expected<ScratchDirectory, DevError> make_scratch_directory(const base::Environment& process_env,
                                                                 std::string_view prefix) {
  const fs::path temp = base::system_temp_dir(process_env);
  // What a killed dev or harness run left of this kind goes with the making.
  const base::TempDirMakerOf left_by = [prefix](std::string_view name) {
    return base::held_temp_dir_maker(name, prefix);
  };
  // path access: the process's temporary directory, opened and judged as a parent of zelk's own directories
  auto made = base::make_own_temp_dir(temp, prefix, left_by);
  // Failures are split in two: an I/O error is reported with the path and system error, while the
  // other kinds carry their own message about the directory.
  if (!made && made.error().kind != base::StoreDirectoryError::Kind::kIo)
    return std::unexpected(DevError::own_directory(made.error().message()));
  if (!made) return std::unexpected(DevError::io(base::path_text(made.error().path / prefix), made.error().error));
  return ScratchDirectory(std::move(*made));
}

std::expected<void, DevError> write_scratch_file(const ScratchDirectory& root, const fs::path& relative,
                                                 std::string_view content, bool executable) {
  const fs::path path = root.path() / relative;
  // StoreDirectory takes ownership of the descriptor it is given, so it gets a duplicate; passing
  // the root's own would close it when this function returns.
  base::OwnedFd top(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!top.valid()) return std::unexpected(DevError::io(base::path_text(path), base::last_error()));
  const base::StoreDirectory scratch(std::move(top), root.path(), std::nullopt, ::geteuid());
  // Missing parent directories are made on the way: for "a/b/c.txt" this yields a/b, and only the
  // last name is opened below.
  auto dir = scratch.beneath(relative.parent_path(), base::StoreDirectory::Missing::kMake);
  if (!dir) return std::unexpected(DevError::io(base::path_text(dir.error().path), dir.error().error));
  const std::string name = relative.filename().string();
  // O_TRUNC lets a later table replace a file written earlier. O_NOFOLLOW makes the open fail if
  // the last name is a symbolic link, so the content cannot land at the link's target.
  base::OwnedFd file(::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return std::unexpected(DevError::io(base::path_text(path), base::last_error()));
  auto written = base::write_all(file.get(), content);
  if (!written) return std::unexpected(DevError::io(base::path_text(path), written.error()));
  // The mode given to openat applies only on creation and is cut by the umask; fchmod sets 0755
  // exactly, also on a file that already existed.
  if (executable && ::fchmod(file.get(), 0755) != 0) return std::unexpected(DevError::io(base::path_text(path), base::last_error()));
  return {};
}

// Drops variables whose names mark secret material, so processes started with these settings do
// not inherit them.
DevProcessSettings dev_process_settings(const base::Environment& process_env) {
  DevProcessSettings settings;
  for (const auto& [name, value] : process_env.vars()) {
    if (!kernel::names_secret_material(name)) settings.env.set(name, value);
  }
  return settings;
}

// Replaces both spellings of each variable, $NAME and ${NAME}. The first pass leaves the braced
// form alone because a brace follows its dollar sign. Names not in the table stay in the text as
// written.
std::string substitute_fixture_placeholders(std::string text, const PlaceholderVariables& variables) {
  auto replace_all = [&text](const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    // The search resumes after the match in the old text, so an inserted value is not scanned
    // again for the same token. With X set to "/t", "a$X/b" copies "a", adds "/t", continues at
    // index 3 and appends the tail, giving "a/t/b".
    for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
      out.append(text, at, found - at);
      out += to;
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  };
  for (const auto& [name, value] : variables) {
    replace_all("$" + name, value);
    replace_all("${" + name + "}", value);
  }
  return text;
}

// Walks arrays and objects recursively and rewrites string values only. Object keys keep their
// text, and numbers, booleans and null come back unchanged.
JsonValue substitute_json_placeholders(const JsonValue& value, const PlaceholderVariables& variables) {
  if (value.is_string()) return substitute_fixture_placeholders(value.as_string(), variables);
  if (value.is_array()) {
    base::JsonArray items;
    for (const JsonValue& item : value.as_array()) items.push_back(substitute_json_placeholders(item, variables));
    return items;
  }
  if (value.is_object()) {
    base::JsonObject members;
    for (const auto& [key, member] : value.as_object()) members[key] = substitute_json_placeholders(member, variables);
    return members;
  }
  return value;
}

// Resolves the key by name alone, without touching the file system, and returns nothing if the
// result leaves the root. An empty key or "." gives the root itself, which the caller must refuse.
// With root /tmp/s, "a/../b" becomes /tmp/s/b.
std::optional<fs::path> join_below(const fs::path& root, const std::string& key) {
  std::vector<fs::path> parts;
  for (const fs::path& part : root) parts.push_back(part);
  const size_t root_size = parts.size();
  for (const fs::path& part : fs::path(key)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && !(parts.size() == 1 && parts.front() == "/")) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // The size check comes first because the loop below indexes one part per root part. It is not
  // enough alone: with root /tmp/s, "../x" again has three parts, and only the comparison of "x"
  // with "s" rejects it.
  if (parts.size() < root_size) return std::nullopt;
  fs::path out;
  size_t i = 0;
  for (fs::path root_part : root) {
    if (parts[i++] != root_part) return std::nullopt;
  }
  for (const fs::path& part : parts) out /= part;
  return out;
}

// A missing or non-object table counts as nothing to write. Entries are written one at a time, and
// the first failure ends the call with the earlier files already in place.
std::expected<void, DevError> write_workspace_files(const ScratchDirectory& root, const JsonValue* table,
                                                    const PlaceholderVariables& variables, bool json, bool executable) {
  if (table == nullptr || !table->is_object()) return {};
  for (const auto& [key, value] : table->as_object()) {
    // This must come before join_below, whose final joining would restart at the key's leading
    // slash and return a path outside the root.
    if (key.starts_with("/")) return std::unexpected(DevError::absolute_workspace_path(key));
    auto path = join_below(root.path(), key);
    if (!path || *path == root.path()) return std::unexpected(DevError::escaping_workspace_path(key));
    std::string content;
    // Text is written raw only outside JSON mode. In JSON mode a string is serialized too, so hi
    // is stored with its quotes, and a non-string value becomes JSON in either mode. JSON content
    // gets a closing newline if it lacks one; raw text gets none.
    if (value.is_string() && !json) {
      content = substitute_fixture_placeholders(value.as_string(), variables);
    } else {
      auto text = base::to_pretty_json(substitute_json_placeholders(value, variables));
      if (!text) return std::unexpected(DevError::json(base::path_text(*path), text.error().message()));
      content = std::move(*text);
      if (!content.ends_with('\n')) content += '\n';
    }
    if (auto written = write_scratch_file(root, path->lexically_relative(root.path()), content, executable); !written) {
      return written;
    }
  }
  return {};
}

std::expected<void, DevError> run_fixture_git(const std::vector<std::string>& args, const fs::path& root,
                                              const DevProcessSettings& settings) {
  process::ProcessSpawnRequest request;
  request.program = "git";
  // The -c option belongs to git itself and must precede the subcommand. Pointing the hooks path
  // at /dev/null keeps hooks from running.
  request.args = {"-c", "core.hooksPath=/dev/null"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.cwd = root.string();
  request.timeout = settings.timeout;
  request.capture_limit = settings.output_limit;
  request.label = "git";
  request.resource_limits = false;
  // Inherited GIT_ variables are dropped because ones such as GIT_DIR would point the command at
  // another repository. The two settings below are added after the loop so the filter does not
  // apply to them.
  for (const auto& [name, value] : settings.env.vars()) {
    if (!name.starts_with("GIT_")) request.env.emplace(name, value);
  }
  request.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  request.env["GIT_CONFIG_NOSYSTEM"] = "1";
  const std::string command = fmt::format("git {}", fmt::join(args, " "));
  auto ran = process::spawn_and_capture_process(std::move(request));
  if (!ran) return std::unexpected(DevError::spawn("git", fmt::format("Os {{ message: \"{}\" }}", ran.error().message())));
  const bool over = ran->timed_out || ran->stdout_stream.exceeded || ran->stderr_stream.exceeded;
  // A process ended by a signal has no exit code and counts as status 1. A timeout or output over
  // the limit is a failure even when the exit code is 0.
  const int status = WIFEXITED(ran->wait_status) ? WEXITSTATUS(ran->wait_status) : 1;
  if (!over && status == 0) return {};
  // Standard output is the fallback because git prints some refusals there, such as "nothing to
  // commit".
  std::string output = trimmed_text(ran->stderr_stream.bytes);
  if (output.empty()) output = trimmed_text(ran->stdout_stream.bytes);
  return std::unexpected(DevError::fixture_command(command, over ? 1 : status, std::move(output)));
}

std::expected<FixtureWorkspace, DevError> prepare_fixture_repository(const fs::path& workspace_dir,
                                                                     const fs::path& fixture_path,
                                                                     const base::JsonObject& document,
                                                                     const DevProcessSettings& settings) {
  FixtureWorkspace workspace;
  // A bare file name has no parent, so the workspace directory stands in for it.
  const fs::path fixture_dir = fixture_path.has_parent_path() ? fixture_path.parent_path() : workspace_dir;
  workspace.variables["ZELK_FIXTURE_DIR"] = base::path_text(fixture_dir);
  workspace.variables["ZELK_FIXTURE_FILE"] = base::path_text(fixture_path);
  workspace.variables["ZELK_REPO_ROOT"] = base::path_text(workspace_dir);

  const JsonValue* declaration = nullptr;
  // `workspace` wins when both members are objects; if it is absent or not an object, `repo` is
  // used.
  for (const char* member : {"workspace", "repo"}) {
    auto it = document.find(member);
    if (declaration == nullptr && it != document.end() && it->second.is_object()) declaration = &it->second;
  }
  // Without a declaration the result has the three variables above, no scratch directory and no
  // ZELK_FIXTURE_ROOT.
  if (declaration == nullptr) return workspace;

  auto created = make_scratch_directory(settings.env, "zelk-fixture-");
  if (!created) return std::unexpected(created.error());
  workspace.root = std::move(*created);
  const fs::path& root = workspace.root.path();
  // Set before the tables are written, so that file contents can refer to the root.
  workspace.variables["ZELK_FIXTURE_ROOT"] = base::path_text(root);

  // The order of the three tables decides conflicts: a path listed in both `files` and
  // `executable_files` ends with the latter's content and mode.
  if (auto r = write_workspace_files(workspace.root, declaration->find("files"), workspace.variables, false, false); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_workspace_files(workspace.root, declaration->find("json_files"), workspace.variables, true, false); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_workspace_files(workspace.root, declaration->find("executable_files"), workspace.variables, false, true);
      !r) {
    return std::unexpected(r.error());
  }
  const JsonValue* git = declaration->find("git");
  const bool git_object = git != nullptr && git->is_object();
  // Either `git: true` or an object asks for a repository. A blank branch name falls back to
  // "main", and only an explicit false turns the commit off.
  if (git_object || (git != nullptr && git->is_bool() && git->as_bool())) {
    std::string branch = "main";
    bool commit = true;
    if (git_object) {
      if (const JsonValue* b = git->find("initial_branch"); b && b->is_string()) {
        std::string trimmed(base::trim_unicode(b->as_string()));
        if (!trimmed.empty()) branch = std::move(trimmed);
      }
      if (const JsonValue* c = git->find("commit"); c && c->is_bool() && !c->as_bool()) commit = false;
    }
    // `init` has to run first, since the two `config` calls write into the repository it creates.
    std::vector<std::vector<std::string>> commands = {{"init", "-b", branch},
                                                      {"config", "user.email", std::string(kGitEmail)},
                                                      {"config", "user.name", std::string(kGitName)}};
    if (commit) {
      commands.push_back({"add", "."});
      commands.push_back({"commit", "-m", "fixture baseline"});
    }
    for (const auto& args : commands) {
      if (auto r = run_fixture_git(args, root, settings); !r) return std::unexpected(r.error());
    }
    // Written after the commands so that these files differ from the committed baseline; written
    // earlier, `add` would have taken them into it.
    if (git_object) {
      if (auto r = write_workspace_files(workspace.root, git->find("dirty_files"), workspace.variables, false, false); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return workspace;
}

}  // namespace zelk::harness
