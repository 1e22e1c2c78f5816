#include "zelk/workspace/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/tool_places.h"
#include "zelk/runner/export_marker.h"
#include "zelk/workspace/repository_listing.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

// A skill every packaged layout of the official skills ships: a directory
// holding skills/<this>/SKILL.md next to the program is such a layout.
constexpr std::string_view kPackagedOfficialSkillProbe = "zelk-guide";
// Skill documents are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxDocumentBytes = 16u << 20;

// A non-blank value of `name`, untrimmed.
std::optional<std::string> setting(const base::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || base::trim_unicode(*value).empty()) return std::nullopt;
  return std::string(*value);
}

std::vector<fs::path> official_roots(const base::Environment& env, const fs::path& cwd, const fs::path& executable) {
  fs::path base = cwd;
  if (auto zelk_cwd = env.get("ZELK_CWD")) base = cwd / fs::path(std::string(*zelk_cwd));
  std::vector<fs::path> roots;
  for (std::string_view name : {"ZELK_OFFICIAL_SKILLS_SOURCE_DIR", "ZELK_OFFICIAL_SKILLS_DIR"}) {
    if (auto value = setting(env, name)) roots.push_back(value->starts_with('/') ? fs::path(*value) : base / *value);
  }
  for (fs::path dir = executable;; dir = dir.parent_path()) {
    if (base::can_stat(dir / "skills" / kPackagedOfficialSkillProbe / "SKILL.md")) {  // path access: the packaged skills beside the program, read only
      roots.push_back(dir / "skills");
      break;
    }
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
  }
  std::vector<fs::path> unique;
  for (fs::path& root : roots) {
    if (std::find(unique.begin(), unique.end(), root) == unique.end()) unique.push_back(std::move(root));
  }
  return unique;
}

// The links followed below the directory holding the host folders (HOME,
// or the working directory): the owner's own, to the owner's own folders and
// rules file, as dotfile managers keep them; another link is refused.
constexpr auto kHostLinks = base::StoreDirectory::Links::kOwnersOwn;

// True when `name` in `dir` is a regular file (not a link) whose last line
// is this host's generated marker: the only documents export removes or
// replaces. `path` names it in the error.
std::expected<bool, ExportError> is_generated_document(const base::StoreDirectory& dir, const std::string& name,
                                                       const fs::path& path, ExportTarget target) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = base::read_regular_file_at(dir.fd(), name, kMaxDocumentBytes);
  if (!text)
    return std::unexpected(ExportError::io("reading " + base::path_text(path), base::os_error_text(text.error())));
  auto marker = runner::read_export_marker(*text);
  return marker && marker->target == export_target_name(target);
}

struct RenderedDocument {
  std::string folder;  // the skill's folder in the skill folder
  fs::path destination;
  std::string text;
};

// The skill folder `folder` below the opened `root`, or nothing when it is
// not there.
std::expected<std::optional<base::StoreDirectory>, ExportError> existing_skill_folder(const fs::path& root_path,
                                                                                       const fs::path& folder) {
  const fs::path shown = root_path / folder;
  auto root = base::StoreDirectory::open(root_path, kHostLinks);
  if (!root && root.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!root) return std::unexpected(ExportError::io("reading " + base::path_text(shown), root.error().numbered_message()));
  auto reached = root->beneath(folder);
  if (!reached && reached.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!reached)
    return std::unexpected(ExportError::io("reading " + base::path_text(shown), reached.error().numbered_message()));
  return std::move(*reached);
}

std::expected<std::vector<std::string>, ExportError> prune_documents(const fs::path& root_path, const fs::path& folder,
                                                                     const std::vector<RenderedDocument>& documents,
                                                                     ExportTarget target) {
  const fs::path skill_folder = root_path / folder;
  auto opened = existing_skill_folder(root_path, folder);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::vector<std::string>{};
  const base::StoreDirectory& skills = **opened;
  auto listing = base::DirectoryListing::open_at(skills.fd());
  if (!listing) return std::unexpected(ExportError::io("reading " + base::path_text(skill_folder), base::os_error_text(listing.error())));
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry)
      return std::unexpected(ExportError::io("reading " + base::path_text(skill_folder), base::os_error_text(entry.error())));
    if (!*entry) break;
    names.emplace_back((*entry)->name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> pruned;
  for (const std::string& name : names) {
    const fs::path candidate = skill_folder / name / "SKILL.md";
    const bool rewritten = std::any_of(documents.begin(), documents.end(),
                                       [&](const RenderedDocument& d) { return d.destination == candidate; });
    if (rewritten) continue;
    // An entry that is not a folder, or a link the rule does not follow, holds no candidate.
    auto entry = skills.beneath(name);
    if (!entry) continue;
    // What a writer killed before its rename left goes first, so that an
    // emptied folder goes too.
    base::remove_dead_writer_temp_files(*entry, "SKILL.md");
    auto generated = is_generated_document(*entry, "SKILL.md", candidate, target);
    if (!generated) return std::unexpected(generated.error());
    if (!*generated) continue;
    if (::unlinkat(entry->fd(), "SKILL.md", 0) != 0 && errno != ENOENT)
      return std::unexpected(ExportError::io("removing " + base::path_text(candidate), base::os_error_text(errno)));
    // Only an empty folder goes; one reached through a link stays.
    ::unlinkat(skills.fd(), name.c_str(), AT_REMOVEDIR);
    pruned.push_back(base::path_text(candidate));
  }
  std::sort(pruned.begin(), pruned.end());
  return pruned;
}

// Writes the document below the opened `root` unless a file that export did
// not generate is in the way; nothing and a warning then.
std::expected<std::optional<std::string>, ExportError> write_document(const base::StoreDirectory& root,
                                                                      const fs::path& folder,
                                                                      const RenderedDocument& document,
                                                                      ExportTarget target) {
  const fs::path parent = document.destination.parent_path();
  auto dir = root.beneath(folder / document.folder, base::StoreDirectory::Missing::kMake);
  if (!dir) return std::unexpected(ExportError::io("creating " + base::path_text(parent), dir.error().numbered_message()));
  base::remove_dead_writer_temp_files(*dir, "SKILL.md");
  struct stat st {};
  if (::fstatat(dir->fd(), "SKILL.md", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto generated = is_generated_document(*dir, "SKILL.md", document.destination, target);
    if (!generated) return std::unexpected(generated.error());
    if (!*generated)
      return fmt::format("{} was not generated by zelk export; left unchanged", base::path_text(document.destination));
  }
  auto written = base::write_file_atomically(*dir, "SKILL.md", document.text, base::WriteSync::kDurable);
  if (!written)
    return std::unexpected(ExportError::io("writing " + base::path_text(document.destination), written.error().message()));
  return std::nullopt;
}

std::string exported_skill_label(const fs::path& destination) {
  const fs::path folder = destination.parent_path().filename();
  if (folder.empty() || folder == "." || folder == "..") return "unknown";
  return base::path_text(folder);
}

}  // namespace

std::expected<fs::path, ExportError> export_executable(const base::Environment& env) {
  if (auto value = setting(env, "ZELK_EXPORT_BIN")) {
    if (!value->starts_with('/'))
      return std::unexpected(
          ExportError::invalid_request(fmt::format("ZELK_EXPORT_BIN must be an absolute path: {}", *value)));
    return fs::path(*value);
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);  // path access: the running program, never a host folder
  if (ec)
    return std::unexpected(ExportError::io("resolving current zelk binary for export shim", base::os_error_text(ec)));
  return self;
}

std::expected<ExportOutcome, ExportError> run_export_command(const ExportOptions& options, const fs::path& cwd,
                                                             const base::Environment& env) {
  if (options.target == ExportTarget::kCodex && options.project)
    return std::unexpected(ExportError::unsupported(
        "zelk export codex --project is not supported until Codex project skill and rules paths are verified"));
  std::error_code ec;
  const fs::path root = fs::canonical(cwd, ec);  // path access: the project root the skills are read from, not a host folder
  if (ec)
    return std::unexpected(ExportError::io("canonicalizing export root " + base::path_text(cwd), base::os_error_text(ec)));
  auto executable = export_executable(env);
  if (!executable) return std::unexpected(executable.error());

  ExportSkillSources sources{official_roots(env, cwd, *executable), root, options.references};
  auto skills = collect_export_skills(sources);
  if (!skills) return std::unexpected(skills.error());

  fs::path home = cwd;
  if (auto value = env.get("HOME")) home = fs::path(std::string(*value));
  // The host folders lie in `host_root`, opened as it stands: everything below
  // it is reached, made, written and removed beneath that descriptor.
  const fs::path host_root = options.project ? cwd : home;
  const fs::path host = options.project || options.target == ExportTarget::kClaude ? ".claude" : ".codex";
  const fs::path folder = options.project ? fs::path(parser::kExportedSkillPlace) : host / "skills";
  const fs::path skill_folder = host_root / folder;

  std::vector<RenderedDocument> documents;
  for (const ExportedSkill& skill : *skills) {
    std::string argument = base::path_text(skill.source);
    if (options.project) {
      const fs::path relative = skill.source.lexically_relative(root);
      if (!relative.empty() && *relative.begin() != "..") argument = relative == "." ? "" : base::path_text(relative);
    }
    documents.push_back(RenderedDocument{skill.name, skill_folder / skill.name / "SKILL.md",
                                         render_exported_skill_document(options.target, skill, argument, *executable)});
  }

  ExportOutcome outcome;
  outcome.target = std::string(export_target_name(options.target));
  outcome.scope = options.project ? "project" : "global";
  auto pruned = prune_documents(host_root, folder, documents, options.target);
  if (!pruned) return std::unexpected(pruned.error());
  outcome.pruned = std::move(*pruned);
  if (documents.empty() && options.target != ExportTarget::kCodex) return outcome;
  auto opened = base::StoreDirectory::open_or_make(host_root, 0777, kHostLinks);
  if (!opened)
    return std::unexpected(ExportError::io("creating " + base::path_text(host_root), opened.error().numbered_message()));
  for (const RenderedDocument& document : documents) {
    auto warning = write_document(*opened, folder, document, options.target);
    if (!warning) return std::unexpected(warning.error());
    if (*warning) {
      outcome.warnings.push_back(std::move(**warning));
      continue;
    }
    outcome.exported.push_back(
        ExportedEntry{exported_skill_label(document.destination), base::path_text(document.destination)});
  }
  if (options.target == ExportTarget::kCodex) {
    auto rules = update_managed_rules_block(*opened, *executable);
    if (!rules) return std::unexpected(rules.error());
    outcome.rules_file = base::path_text(*rules);
  }
  return outcome;
}

std::expected<std::string, std::string> render_export_report(const ExportOutcome& outcome, bool json) {
  if (json) {
    base::JsonWriter w(base::JsonWriter::Style::kPretty);
    w.begin_object().member("target", outcome.target).member("scope", outcome.scope);
    w.key("exported").begin_array();
    for (const ExportedEntry& entry : outcome.exported)
      w.begin_object().member("skill", entry.skill).member("path", entry.path).end_object();
    w.end_array().key("pruned").begin_array();
    for (const std::string& path : outcome.pruned) w.string(path);
    w.end_array().key("rules_file");
    if (outcome.rules_file)
      w.string(*outcome.rules_file);
    else
      w.null();
    w.key("warnings").begin_array();
    for (const std::string& warning : outcome.warnings) w.string(warning);
    w.end_array().end_object();
    auto text = w.finish();
    if (!text) return std::unexpected(text.error().message());
    return std::move(*text);
  }
  std::string out = fmt::format("zelk export {} {}\n", outcome.target, outcome.scope);
  for (const std::string& warning : outcome.warnings) out += fmt::format("warning: {}\n", warning);
  out += fmt::format("exported {} skill(s)\n", outcome.exported.size());
  for (const ExportedEntry& entry : outcome.exported) out += fmt::format("- {} -> {}\n", entry.skill, entry.path);
  if (!outcome.pruned.empty()) {
    out += fmt::format("pruned {} stale file(s)\n", outcome.pruned.size());
    for (const std::string& path : outcome.pruned) out += fmt::format("- {}\n", path);
  }
  if (outcome.rules_file) out += fmt::format("updated rules: {}\n", *outcome.rules_file);
  return out;
}

}  // namespace zelk::workspace
