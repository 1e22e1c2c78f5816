#include "zelk/workspace/init.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/install_identity.h"
#include "zelk/workspace/repository_listing.h"
#include "zelk/workspace/workspace_text.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

fs::path join_unless_absolute(std::string_view text, const fs::path& base) {
  if (text.starts_with('/')) return fs::path(std::string(text));
  return base / fs::path(std::string(text));
}

std::expected<void, InitError> make_directory(const fs::path& dir, std::string_view action) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        InitError{InitError::Kind::kState, home::WorkspaceStateError::io(std::string(action), dir, ec)});
  return {};
}

}  // namespace

std::string InitError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize init result: {}", detail);
  return state.message();
}

fs::path find_project_root(const base::Environment& env, const fs::path& cwd) {
  if (auto value = env.get("ZELK_CWD")) return join_unless_absolute(*value, cwd);
  if (auto root = base::find_workspace_root(cwd)) return *root;
  if (auto value = env.get("INIT_CWD")) return join_unless_absolute(*value, cwd);
  return cwd;
}

fs::path resolve_project_directory(const base::Environment& env, const fs::path& cwd) {
  const fs::path root = find_project_root(env, cwd);
  if (auto value = env.get("ZELK_PROJECT_DIR")) return join_unless_absolute(*value, root);
  for (fs::path dir = cwd;;) {
    if (base::can_stat(dir / ".zelk" / "project.json")) return dir / ".zelk";
    if (!dir.has_relative_path()) break;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  return root / ".zelk";
}

std::expected<std::string, InitError> run_init_command(const InitOptions& options, const base::Environment& env,
                                                       const fs::path& cwd) {
  const fs::path project_dir = resolve_project_directory(env, cwd);
  const registry::NewInstallIdentities fresh = registry::new_install_identities();
  auto state = registry::load_or_create_project_state(project_dir, fresh.project_id, fresh.created_at);
  if (!state) return std::unexpected(InitError{InitError::Kind::kState, std::move(state.error())});
  if (auto made = make_directory(project_dir / "skills", "creating skills directory"); !made)
    return std::unexpected(made.error());
  if (auto made = make_directory(project_dir / "tools", "creating tools directory"); !made)
    return std::unexpected(made.error());

  const std::string& project_id = state->state.project_id;
  if (!options.json) {
    return render_init_report("zelk project init", {{"created", state->created ? "yes" : "no"},
                                                    {"project", base::path_text(project_dir)},
                                                    {"project_id", project_id},
                                                    {"home", std::nullopt},
                                                    {"installation_id", std::nullopt},
                                                    {"official_cache", std::nullopt}});
  }
  if (!base::is_valid_utf8(project_dir.native()))
    return std::unexpected(InitError{InitError::Kind::kSerialize, {}, "path contains invalid UTF-8 characters"});
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("status", "success").key("init").begin_object();
  w.member("action", "project").member("created", state->created);
  w.member("project_dir", project_dir.native()).member("project_id", project_id);
  w.end_object().end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(InitError{InitError::Kind::kSerialize, {}, text.error().message()});
  return std::move(*text);
}

}  // namespace zelk::workspace
