/*
 * Creates the on-disk state for `zelk init` and reports what was made or found. One run draws
 * fresh ids, then takes either the project or the home branch; each resolves its directory from
 * the environment and `cwd`, opens it, loads or creates the state through that open directory, and
 * only then makes subdirectories. The InitOutcome they return is rendered last, so a rendering
 * error leaves the directories in place.
 */
#include "zelk/workspace/init.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/install_identity.h"
#include "zelk/workspace/repository_listing.h"
#include "zelk/workspace/workspace_text.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

// Only a leading "/" counts as absolute. With base "/w", "app" becomes "/w/app" and "/data" stays
// as it is; nothing is checked on disk.
fs::path join_unless_absolute(std::string_view text, const fs::path& base) {
  if (text.starts_with('/')) return fs::path(std::string(text));
  return base / fs::path(std::string(text));
}

// Leaves `detail` empty, since message() reads only the state error for this kind.
InitError state_failure(home::WorkspaceStateError error) {
  return InitError{InitError::Kind::kState, std::move(error)};
}

// The directory `dir`, made when missing for the owner of the nearest
// directory that exists.
std::expected<void, InitError> make_directory(const fs::path& dir, std::string_view action) {
  auto made = base::StoreDirectory::open_or_make(dir, 0777);
  if (!made)
    return std::unexpected(state_failure(home::WorkspaceStateError::directory(std::string(action), dir, made.error())));
  return {};
}

// The directory `name` right inside the opened state directory `parent`,
// reached following no link and made when missing for its owner.
std::expected<void, InitError> make_directory_in(const base::StoreDirectory& parent, std::string_view name,
                                                 std::string_view action) {
  auto made = parent.beneath(std::string(name), base::StoreDirectory::Missing::kMake, 0777);
  if (!made)
    return std::unexpected(
        state_failure(home::WorkspaceStateError::directory(std::string(action), parent.path() / name, made.error())));
  return {};
}

}  // namespace

std::string InitError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize init result: {}", detail);
  return state.message();
}

// The first source that is set wins, even over a workspace file: with ZELK_CWD "app" and `cwd`
// "/w" the root is "/w/app" although "/w" may hold the workspace. The result need not exist.
fs::path find_project_root(const base::Environment& env, const fs::path& cwd) {
  if (auto value = env.get("ZELK_CWD")) return join_unless_absolute(*value, cwd);
  if (auto root = base::find_workspace_root(cwd)) return *root;
  if (auto value = env.get("INIT_CWD")) return join_unless_absolute(*value, cwd);
  return cwd;
}

// The upward search starts at `cwd`, not at the project root, so an initialized project around
// `cwd` is reused even when ZELK_CWD points elsewhere. From "/w/a/b", with only
// "/w/.zelk/project.json" present, it tries "/w/a/b", "/w/a" and then "/w", and returns
// "/w/.zelk".
fs::path resolve_project_directory(const base::Environment& env, const fs::path& cwd) {
  const fs::path root = find_project_root(env, cwd);
  if (auto value = env.get("ZELK_PROJECT_DIR")) return join_unless_absolute(*value, root);
  for (fs::path dir = cwd;;) {
    // path access: finds the project; its state directory is then opened
    if (base::can_stat(dir / ".zelk" / "project.json")) return dir / ".zelk";
    // Tested after the lookup so that "/" itself is still searched. A relative `cwd` such as "a"
    // ends at the next check instead, where its parent is empty.
    if (!dir.has_relative_path()) break;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  return root / ".zelk";
}

// ZELK_HOME names the state directory itself, while HOME and USERPROFILE name its parent: "/data"
// in the first gives "/data", in the second "/data/.zelk". The last resort is relative to the
// process's working directory.
fs::path resolve_init_home(const base::Environment& env, const fs::path& cwd) {
  if (auto value = env.get("ZELK_HOME")) return join_unless_absolute(*value, find_project_root(env, cwd));
  for (std::string_view name : {"HOME", "USERPROFILE"}) {
    if (auto value = env.get(name)) return fs::path(std::string(*value)) / ".zelk";
  }
  return fs::path(".") / ".zelk";
}

namespace {

// What one run made or found, as the report shows it.
struct InitOutcome {
  bool global = false;
  bool created = false;
  std::optional<fs::path> project_dir;
  std::optional<std::string> project_id;
  std::optional<fs::path> home;
  std::optional<std::string> installation_id;
  std::optional<fs::path> official_cache;
};

std::optional<std::string> shown_path(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return base::path_text(*path);
}

std::expected<std::string, InitError> render_init_outcome(const InitOutcome& outcome, bool json) {
  if (!json) {
    return render_init_report(outcome.global ? "zelk global init" : "zelk project init",
                              {{"created", outcome.created ? "yes" : "no"},
                               {"project", shown_path(outcome.project_dir)},
                               {"project_id", outcome.project_id},
                               {"home", shown_path(outcome.home)},
                               {"installation_id", outcome.installation_id},
                               {"official_cache", shown_path(outcome.official_cache)}});
  }
  // File names are bytes and need not be UTF-8, but JSON text must be. Checking before anything is
  // written gives an error that names the cause; the text report has returned by now and is not
  // held to this.
  for (const auto* path : {&outcome.project_dir, &outcome.home, &outcome.official_cache}) {
    if (*path && !base::is_valid_utf8((*path)->native()))
      return std::unexpected(InitError{InitError::Kind::kSerialize, {}, "path contains invalid UTF-8 characters"});
  }
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  // The status can be a constant because a failed run returns its error before rendering.
  w.begin_object().member("status", "success").key("init").begin_object();
  w.member("action", outcome.global ? "global" : "project").member("created", outcome.created);
  if (outcome.project_dir) w.member("project_dir", outcome.project_dir->native());
  if (outcome.project_id) w.member("project_id", *outcome.project_id);
  if (outcome.home) w.member("global_home_dir", outcome.home->native());
  if (outcome.installation_id) w.member("installation_id", *outcome.installation_id);
  if (outcome.official_cache) w.member("official_cache_dir", outcome.official_cache->native());
  w.end_object().end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(InitError{InitError::Kind::kSerialize, {}, text.error().message()});
  return std::move(*text);
}

// The state is loaded before the cache is made, so a cache failure leaves a usable install state
// behind, and the next run reports `created` as false.
std::expected<InitOutcome, InitError> init_home(const InitOptions& options, const base::Environment& env,
                                                const fs::path& cwd, const registry::NewInstallIdentities& fresh) {
  const fs::path home = resolve_init_home(env, cwd);
  auto opened = registry::open_install_home(home);
  if (!opened) return std::unexpected(state_failure(std::move(opened.error())));
  auto state = registry::load_or_create_install_state(*opened, fresh.installation_id, fresh.created_at);
  if (!state) return std::unexpected(state_failure(std::move(state.error())));
  // The id comes from the loaded state and not from `fresh`: when a state already existed, the
  // fresh id was not used.
  InitOutcome outcome{
      .global = true, .created = state->created, .home = home, .installation_id = state->state.installation_id};
  // Makes only the directory; nothing is fetched into it here. An override may lie anywhere and is
  // opened by its path, while the default sits in the home and is made through the directory
  // already open.
  if (options.prefetch) {
    constexpr std::string_view kMaking = "creating official skills cache";
    if (auto value = env.get("ZELK_OFFICIAL_SKILLS_DIR")) {
      const fs::path cache = join_unless_absolute(*value, find_project_root(env, cwd));
      if (auto made = make_directory(cache, kMaking); !made) return std::unexpected(made.error());
      outcome.official_cache = cache;
    } else {
      if (auto made = make_directory_in(*opened, "official-skills", kMaking); !made)
        return std::unexpected(made.error());
      outcome.official_cache = home / "official-skills";
    }
  }
  return outcome;
}

// State first, then "skills" and "tools". If a directory fails, the state stays, and a rerun finds
// it, keeps its id and makes what is left.
std::expected<InitOutcome, InitError> init_project(const base::Environment& env, const fs::path& cwd,
                                                   const registry::NewInstallIdentities& fresh) {
  const fs::path project_dir = resolve_project_directory(env, cwd);
  auto opened = registry::open_project_state_directory(project_dir);
  if (!opened) return std::unexpected(state_failure(std::move(opened.error())));
  auto state = registry::load_or_create_project_state(*opened, fresh.project_id, fresh.created_at);
  if (!state) return std::unexpected(state_failure(std::move(state.error())));
  if (auto made = make_directory_in(*opened, "skills", "creating skills directory"); !made)
    return std::unexpected(made.error());
  if (auto made = make_directory_in(*opened, "tools", "creating tools directory"); !made)
    return std::unexpected(made.error());
  return InitOutcome{.created = state->created, .project_dir = project_dir, .project_id = state->state.project_id};
}

}  // namespace

std::expected<std::string, InitError> run_init_command(const InitOptions& options, const base::Environment& env,
                                                       const fs::path& cwd) {
  // Drawn once for either branch; ids the branch does not need are dropped. init_project gets no
  // options, so `prefetch` has no effect there.
  const registry::NewInstallIdentities fresh = registry::new_install_identities();
  auto outcome = options.global ? init_home(options, env, cwd, fresh) : init_project(env, cwd, fresh);
  if (!outcome) return std::unexpected(outcome.error());
  return render_init_outcome(*outcome, options.json);
}

}  // namespace zelk::workspace
