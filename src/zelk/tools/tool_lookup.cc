#include "zelk/tools/tool_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/parser/tool_places.h"
#include "zelk/tools/tool_fingerprint.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExplicitPathRefused =
    "Explicit tool manifest paths must be relative and must not contain '..'.";

// What lookup reads of a place: the places and their names it looks in, and
// the manifest it answers with, a definition.
constexpr base::DefinitionRead kLookedIn{base::Naming::kLookedFor, base::Trust::kNothing, "directory"};
constexpr base::DefinitionRead kManifest{base::Naming::kLookedFor, base::Trust::kFile, "definition"};

// Probes follow links; a probe that fails counts as absence.
bool probe_is_regular_file(const fs::path& path) {
  auto st = base::stat_definition(path, kLookedIn);
  return st && S_ISREG(st->st_mode);
}

// The real path of the directory `path` names, as lookup stands on it.
std::optional<fs::path> real_directory(const fs::path& path) {
  auto st = base::stat_definition(path, kLookedIn);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  auto real = base::real_definition_path(path, kLookedIn);
  if (!real) return std::nullopt;
  return std::move(*real);
}

// The directories one lookup stands on, each by its real path; absent when
// no directory is there.
struct LookupDirectories {
  std::optional<fs::path> project_root;
  std::optional<fs::path> project_directory;
};

// Which lookup rule a tool root belongs to. Every place of the project
// (parser::tool_places) is one of the project's own: none of them
// overrides another.
enum class ToolRule {
  kConfigured,  // ZELK_TOOL_ROOTS as the user set it, the user's choice and order
  kExplicit,    // a manifest path relative to the project directory
  kProject,     // one of the places parser::tool_places lists
};

struct ToolRoot {
  fs::path path;
  ToolRule rule = ToolRule::kConfigured;
};

std::vector<ToolRoot> tool_root_list(const ToolLookupContext& context, const LookupDirectories& at) {
  std::vector<ToolRoot> roots;
  auto add = [&](fs::path candidate, ToolRule rule) {
    auto st = base::stat_definition(candidate, kLookedIn);
    if (!st || !S_ISDIR(st->st_mode)) return;
    for (const ToolRoot& root : roots) {
      if (same_path(root.path, candidate)) return;
    }
    roots.push_back(ToolRoot{std::move(candidate), rule});
  };
  auto real = [](const std::vector<std::string>& given) {
    std::vector<fs::path> found;
    for (const std::string& root : given) {
      if (root.empty()) continue;
      if (auto path = real_directory(root)) found.push_back(std::move(*path));
    }
    return found;
  };
  for (fs::path& root : real(context.tool_roots)) add(std::move(root), ToolRule::kConfigured);
  const std::vector<fs::path> added = real(context.skill_tool_roots);
  if (!at.project_root || !at.project_directory) {
    for (const fs::path& root : added) add(root, ToolRule::kProject);
    if (at.project_root) add(*at.project_root / parser::kToolPlaceName, ToolRule::kProject);
    return roots;
  }
  for (fs::path& place : parser::tool_places(*at.project_directory, *at.project_root, added)) {
    add(std::move(place), ToolRule::kProject);
  }
  return roots;
}

// The reference holds no ".." (refused before), so folding its "." and empty
// components away changes only how the answer is spelled.
std::optional<fs::path> explicit_manifest(const fs::path& project_directory, const std::string& reference) {
  const fs::path candidate = project_directory / reference;
  if (probe_is_regular_file(candidate)) return base::normalize_path_lexically(candidate);
  fs::path manifest = candidate / "manifest.json";
  if (probe_is_regular_file(manifest)) return base::normalize_path_lexically(manifest);
  return std::nullopt;
}

using FileId = std::pair<dev_t, ino_t>;

// A manifest as lookup opened it. `directory` is the directory the place's
// names led to (a linked namespace or tool directory followed), `file` the
// manifest opened in it (a link there followed too), and `path` where that
// file lies, read from its descriptor: the tool's directory is the one that
// holds the file opened, never the one a name led through.
struct OpenedManifest {
  FileId directory;
  FileId file;
  fs::path path;
};

FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Opens `name` in `directory` as above; nothing when either is not there
// (or, with `regular_only`, when the file is not a regular file), or when
// where the file lies no longer names it.
std::optional<OpenedManifest> open_manifest(const fs::path& directory, const fs::path& name, bool regular_only) {
  auto dir = base::open_definition(directory, O_PATH | O_DIRECTORY, kLookedIn);
  struct stat dir_st {};
  if (!dir || ::fstat(dir->get(), &dir_st) != 0) return std::nullopt;
  auto opened = base::open_definition(directory / name, O_PATH, kManifest);
  if (!opened) return std::nullopt;
  base::OwnedFd file = std::move(*opened);
  struct stat file_st {};
  if (::fstat(file.get(), &file_st) != 0) return std::nullopt;
  if (regular_only && !S_ISREG(file_st.st_mode)) return std::nullopt;
  auto lies = base::descriptor_path(file.get());
  if (!lies || !lies->has_relative_path()) return std::nullopt;
  // The directory that holds the file, opened following no link at its
  // last name, must hold that very file under that name.
  // path access: the directory a descriptor of this process names
  base::OwnedFd holder(::open(lies->parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!holder.valid()) return std::nullopt;
  base::OwnedFd again(::openat(holder.get(), lies->filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat again_st {};
  if (!again.valid() || ::fstat(again.get(), &again_st) != 0 || file_id(again_st) != file_id(file_st)) {
    return std::nullopt;
  }
  return OpenedManifest{file_id(dir_st), file_id(file_st), std::move(*lies)};
}

}  // namespace

std::vector<std::string> split_tool_roots(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value) return out;
  size_t start = 0;
  while (true) {
    const size_t colon = value->find(':', start);
    out.emplace_back(value->substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

ToolLookupContext step_lookup_context(const std::string& reference, const base::Environment& run_environment,
                                      const fs::path& skill_directory, bool allow_explicit_paths) {
  ToolLookupContext lookup;
  if (auto cwd = run_environment.get("ZELK_CWD")) {
    lookup.project_root = fs::path(std::string(*cwd));
  } else if (auto project = run_environment.get("ZELK_PROJECT_DIR")) {
    lookup.project_root = fs::path(std::string(*project));
  } else {
    lookup.project_root = skill_directory;
  }
  // Where the user named no directory (zelk chose the run's), a package
  // manager's workspace is the project, as for every command started
  // without ZELK_CWD, `zelk tool inspect` among them. The search starts
  // where the directory really lies, so that a relative spelling of it
  // (a harness fixture named from its own directory) finds the same
  // workspace as any other.
  if (!run_environment.contains("ZELK_CWD") || run_environment.added("ZELK_CWD")) {
    // path access: the project a run the user starts stands in, taken where it lies
    const fs::path from = base::real_directory_path(lookup.project_root, {}).value_or(lookup.project_root);
    lookup.project_root = base::find_workspace_root(from).value_or(lookup.project_root);
  }
  lookup.reference = reference;
  lookup.project_directory = skill_directory;
  // Roots zelk added for the skill are the project's places, in this run
  // and in runs nested in it; only what the user set keeps its order.
  std::vector<std::string>& roots =
      run_environment.added("ZELK_TOOL_ROOTS") ? lookup.skill_tool_roots : lookup.tool_roots;
  for (auto& root : split_tool_roots(run_environment.get("ZELK_TOOL_ROOTS"))) {
    if (!root.empty()) roots.push_back(std::move(root));
  }
  lookup.allow_explicit_paths = allow_explicit_paths;
  return lookup;
}

CatalogResult<fs::path> load_tool_manifest(const ToolLookupContext& context) {
  const std::string& reference = context.reference;
  // Where the system would open them, so that neither a link followed by
  // ".." nor a linked directory can move the walk into another tree.
  const LookupDirectories at{real_directory(context.project_root), real_directory(context.project_directory)};
  std::optional<fs::path> explicit_found;
  if (context.allow_explicit_paths) {
    bool parent_component = false;
    for (size_t start = 0; start <= reference.size();) {
      const size_t slash = std::min(reference.find('/', start), reference.size());
      if (std::string_view(reference).substr(start, slash - start) == "..") parent_component = true;
      start = slash + 1;
    }
    if (reference.starts_with('/') || parent_component) {
      return std::unexpected(ToolCatalogError::invalid_reference(std::string(kExplicitPathRefused)));
    }
    if (at.project_directory) explicit_found = explicit_manifest(*at.project_directory, reference);
  }

  std::vector<std::string> pieces;
  for (size_t start = 0; start <= reference.size();) {
    const size_t dot = std::min(reference.find('.', start), reference.size());
    if (dot > start) pieces.push_back(reference.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 2) {
    if (explicit_found) {
      if (auto opened = open_manifest(explicit_found->parent_path(), explicit_found->filename(), true)) {
        return std::move(opened->path);
      }
    }
    return std::unexpected(ToolCatalogError::invalid_reference(
        fmt::format("Tool '{}' must include a namespace, for example fs.read.", reference)));
  }
  // The first two answers, in lookup order. What a configured root answers
  // first is the user's choice. Otherwise the first answer must be the only
  // one: a manifest planted in one of the project's places (a ".zelk/tools"
  // nearer the project directory, say) could shadow the one another finds.
  // Two places lead to one definition only when they reach the same
  // manifest in the same directory (a linked namespace, say); a manifest
  // linked, hard or soft, from another directory is a second definition, as
  // the scripts beside it are another tool's.
  struct Answer {
    fs::path named;  // as the place's names spell it
    ToolRule rule;
    OpenedManifest opened;
  };
  std::vector<Answer> answers;
  auto answer = [&](fs::path candidate, ToolRule rule, bool regular_only) {
    auto opened = open_manifest(candidate.parent_path(), candidate.filename(), regular_only);
    if (!opened) return;
    for (const Answer& seen : answers) {
      if (seen.opened.directory == opened->directory && seen.opened.file == opened->file) return;
    }
    answers.push_back(Answer{std::move(candidate), rule, std::move(*opened)});
  };
  if (explicit_found) answer(*explicit_found, ToolRule::kExplicit, true);
  for (const ToolRoot& root : tool_root_list(context, at)) {
    if (answers.size() > 1 || (!answers.empty() && answers.front().rule == ToolRule::kConfigured)) break;
    fs::path candidate = root.path;
    for (const std::string& piece : pieces) candidate /= fs::path(piece).relative_path();
    candidate /= parser::kToolManifestName;
    // Pieces hold no dots, so normalising drops only empty components.
    answer(base::normalize_path_lexically(candidate), root.rule, false);
  }
  if (answers.size() > 1 && answers.front().rule != ToolRule::kConfigured) {
    return std::unexpected(ToolCatalogError::invalid_reference(fmt::format(
        "Tool '{}' is defined both by {} and by {}; remove or rename the one not meant, or name its manifest by "
        "its path.",
        reference, base::path_text(answers[0].named), base::path_text(answers[1].named))));
  }
  if (!answers.empty()) return std::move(answers.front().opened.path);
  return std::unexpected(
      ToolCatalogError::not_found(fmt::format("Tool '{}' was not found in configured tool roots.", reference)));
}

CatalogResult<parser::ToolManifestDefinition> read_tool_manifest(const fs::path& path) {
  auto text = read_tool_text(path, "reading tool manifest");
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parser::parse_tool_manifest_json(*text);
  if (!parsed) return std::unexpected(ToolCatalogError::validation(path, parsed.error().message()));
  auto manifest = parser::validate_tool_manifest(*parsed);
  if (!manifest) return std::unexpected(ToolCatalogError::validation(path, manifest.error().message()));
  return std::move(*manifest);
}

}  // namespace zelk::tools
