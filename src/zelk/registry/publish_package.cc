/*
 * Builds a publish package from a skill path: the markdown, an optional profile, the extra files
 * allowed to travel, and a staged copy for the harness gate. The profile is parsed first because
 * the scripts it names decide which top-level scripts the directory walk admits. The walk then
 * filters by path, applies size and count limits and returns sorted files. Staging comes last and
 * happens only with a profile. Nearly every step returns a ready-made message, and the first
 * failure ends the preparation.
 */
#include "zelk/registry/publish_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/package_install.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

// Directories the walk skips by exact name at any depth. Other dot directories are still entered,
// but `admitted` refuses everything below them.
constexpr std::array<std::string_view, 10> kNeverEntered = {"src",    ".git",    ".ssh",     "dist",
                                                            ".zelk",  "assets",  "target",   ".kivlor",
                                                            "fixtures", "node_modules"};
// Tested against every segment of a path, the file name included, so a plain file called "dist" is
// refused too.
constexpr std::array<std::string_view, 6> kExcludedSegments = {"src", "dist", "assets", "target", "fixtures",
                                                               "node_modules"};
// Names admitted outside "references" directories. At the top level the script names among them do
// not suffice: the profile must name them as well.
constexpr std::array<std::string_view, 7> kAdmittedNames = {"X.yaml",  "SKILL.md",   "manifest.json", "run.js",
                                                            "run.mjs", "harness.js", "harness.mjs"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A whole file as UTF-8 text; FIFOs and devices are refused, never waited on.
std::expected<std::string, std::string> read_text(const fs::path& path, size_t max_bytes) {
  // path access: the skill directory the user publishes
  auto bytes = base::read_regular_file(path, max_bytes);
  if (!bytes) return std::unexpected(base::os_error_text(bytes.error()));
  if (!base::is_valid_utf8(*bytes))
    return std::unexpected(base::InputError{.kind = base::InputError::Kind::kNotUtf8}.message());
  // The move hands over the buffer instead of copying a whole file.
  return std::move(*bytes);
}

std::expected<fs::path, std::error_code> canonical_path(const fs::path& path) {
  std::error_code ec;
  // path access: the skill directory the user publishes
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return out;
}

bool is_script_name(std::string_view name) { return name.ends_with(".mjs") || name.ends_with(".js"); }

// Whether a file with `relative` path may travel (before its checks).
bool admitted(std::string_view relative, const std::set<std::string>& script_names) {
  // Walks the segments from left to right; one bad segment refuses the path, and `name` ends up as
  // the last one. An empty segment, as in "a//b", is refused too.
  size_t start = 0;
  std::string_view name;
  for (;;) {
    const size_t slash = relative.find('/', start);
    // On the last segment `slash` is npos, so the count is huge and substr cuts it at the end of
    // the text.
    const std::string_view segment = relative.substr(start, slash - start);
    if (segment.empty() || segment.starts_with('.') || contains(kExcludedSegments, segment)) return false;
    name = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Top-level scripts travel only when the profile names them: "run.mjs" needs an entry in
  // `script_names`, while "tools/run.mjs" falls through to the fixed names below.
  if (relative.find('/') == std::string_view::npos && is_script_name(name)) return script_names.contains(std::string(name));
  // Below a "references" directory only Markdown counts: "docs/references/a.md" travels and
  // "references/X.yaml" does not. Elsewhere "docs/guide.md" is refused, as it is not a fixed name.
  if (relative.starts_with("references/") || relative.find("/references/") != std::string_view::npos)
    return name.size() >= 3 && name.ends_with(".md");
  return contains(kAdmittedNames, name);
}

// State of one recursive walk. The limits span the whole tree, so `files` and `total` are shared
// by all levels. The other members are references, so the arguments they bind to must outlive the
// walk.
struct Walk {
  const fs::path& root;
  const fs::path& markdown;
  const std::optional<fs::path>& profile;
  const std::set<std::string>& script_names;
  std::vector<RegistryPackageFile> files;
  size_t total = 0;

  std::expected<void, std::string> file(const fs::path& path, const std::string& relative, const struct stat& st) {
    // `st` comes from lstat, so a symbolic link with an admitted name stops the publish here
    // instead of being followed.
    if (!S_ISREG(st.st_mode))
      return std::unexpected(
          fmt::format("remote publish package file {} is not a regular file", base::path_text(path)));
    auto real = canonical_path(path);
    if (!real)
      return std::unexpected(fmt::format("failed to canonicalize remote publish package file {}: {}",
                                         base::path_text(path), base::os_error_text(real.error())));
    // The markdown and profile travel in their own package fields. Leaving before the counters
    // keeps them out of the file limits. The comparison works only because both sides are
    // canonical paths.
    if (*real == markdown || (profile && *real == *profile)) return {};
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxPackageFileBytes)
      return std::unexpected(
          fmt::format("remote publish package file {} exceeds {} bytes", base::path_text(*real), kMaxPackageFileBytes));
    // Sizes are added before reading, so a package over the limit fails without loading the file
    // that exceeds it.
    total += size;
    if (total > kMaxPackageBytes)
      return std::unexpected(fmt::format("remote publish package files exceed {} total bytes", kMaxPackageBytes));
    // Tested before the push, so exactly kMaxPackageFiles files still pass.
    if (files.size() >= kMaxPackageFiles)
      return std::unexpected(
          fmt::format("remote publish package cannot contain more than {} package files", kMaxPackageFiles));
    auto text = read_text(*real, kMaxPackageFileBytes);
    if (!text)
      return std::unexpected(
          fmt::format("remote publish package file {} must be UTF-8 text: {}", base::path_text(*real), text.error()));
    files.push_back(RegistryPackageFile{relative, std::move(*text)});
    return {};
  }

  // Recurses depth first; `prefix` is the path from the root with "/" separators, empty at the
  // root, so names there get no leading slash.
  std::expected<void, std::string> directory(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    // path access: the skill directory the user publishes
    fs::directory_iterator it(dir, ec);
    if (ec)
      return std::unexpected(fmt::format("failed to read remote publish package directory {}: {}", base::path_text(dir),
                                         base::os_error_text(ec)));
    // path access: the skill directory the user publishes
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A failed increment leaves `ec` set, and the check after the loop turns it into the error.
      // Without that check a partly read directory would look complete.
      if (ec) break;
      const fs::path path = it->path();
      // The readable name serves the filters and the recorded path; the file itself is opened
      // through `path`, which keeps the original bytes.
      const std::string name = base::utf8_lossy(path.filename().native());
      struct stat st {};
      // path access: the skill directory the user publishes
      if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("failed to inspect remote publish package entry {}: {}",
                                           base::path_text(path), base::os_error_text(errno)));
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      // A link to a directory is not a directory to lstat, so the walk does not descend through it
      // and cannot loop.
      if (S_ISDIR(st.st_mode)) {
        if (contains(kNeverEntered, name)) continue;
        if (auto walked = directory(path, relative); !walked) return walked;
        continue;
      }
      // Files that are not admitted are passed over silently; only an admitted file can fail the
      // publish.
      if (!admitted(relative, script_names)) continue;
      if (auto kept = file(path, relative, st); !kept) return kept;
    }
    if (ec)
      return std::unexpected(fmt::format("failed to read remote publish package entry in {}: {}", base::path_text(dir),
                                         base::os_error_text(ec)));
    return {};
  }
};

// Offers one profile value as a script name.
void offer(std::set<std::string>& names, std::string_view text) {
  // Values that are no script name are ignored, so callers may offer every command and argument
  // without sorting them first.
  if (auto name = profile_script_name(text)) names.insert(std::move(*name));
}

}  // namespace

// Accepts a bare script file name, with one leading "./" dropped: " ./run.mjs " gives "run.mjs".
// "lib/run.mjs" and "././run.mjs" still hold a slash and give nothing, as does "node", which lacks
// a script ending.
std::optional<std::string> profile_script_name(std::string_view text) {
  text = base::trim_unicode(text);
  if (text.starts_with("./")) text.remove_prefix(2);
  if (text.empty() || text.find('/') != std::string_view::npos || !is_script_name(text)) return std::nullopt;
  return std::string(text);
}

std::expected<std::set<std::string>, std::string> select_profile_script_names(
    const std::optional<fs::path>& canonical_profile) {
  std::set<std::string> names;
  // Without a profile the set stays empty, so no top-level script is admitted.
  if (!canonical_profile) return names;
  const std::string shown = base::path_text(*canonical_profile);
  auto text = read_text(*canonical_profile, kMaxStoreFileBytes);
  if (!text)
    return std::unexpected(
        fmt::format("failed to read profile while selecting publish package files {}: {}", shown, text.error()));
  auto loaded = parser::load_runner_manifest_yaml(*text);
  if (!loaded)
    return std::unexpected(fmt::format("failed to parse profile while selecting publish package files {}: {}", shown,
                                       loaded.error().message()));
  auto manifest = parser::validate_runner_manifest(std::move(*loaded));
  if (!manifest)
    return std::unexpected(fmt::format("failed to validate profile while selecting publish package files {}: {}",
                                       shown, manifest.error().message()));
  // Scripts can be named in two places: the runner's own command and arguments, and the inline
  // `run` of each graph step. The set removes repeats between them.
  for (const auto& [runner_name, runner] : manifest->runners) {
    const parser::SkillSource& source = runner.source;
    if (source.command) offer(names, *source.command);
    for (const auto& arg : source.args) offer(names, arg);
    if (!source.graph) continue;
    for (const auto& step : source.graph->steps) {
      if (!step.run) continue;
      // Step values are untyped JSON, so their type is tested before use; a command or argument of
      // another type is skipped without an error.
      if (auto command = step.run->find("command"); command != step.run->end() && command->second.is_string())
        offer(names, command->second.as_string());
      if (auto args = step.run->find("args"); args != step.run->end() && args->second.is_array()) {
        for (const auto& arg : args->second.as_array())
          if (arg.is_string()) offer(names, arg.as_string());
      }
    }
  }
  return names;
}

std::expected<std::vector<RegistryPackageFile>, std::string> collect_publish_package_files(
    const fs::path& root, const fs::path& canonical_markdown, const std::optional<fs::path>& canonical_profile,
    const std::set<std::string>& script_names) {
  Walk walk{root, canonical_markdown, canonical_profile, script_names, {}, 0};
  if (auto walked = walk.directory(root, ""); !walked) return std::unexpected(walked.error());
  // Directory iteration has no defined order, so sorting by path makes the list the same for the
  // same tree.
  std::stable_sort(walk.files.begin(), walk.files.end(),
                   [](const RegistryPackageFile& a, const RegistryPackageFile& b) { return a.path < b.path; });
  return std::move(walk.files);
}

namespace {

// The maker of a publish directory named `name`: held, when it is one of
// the prefixes and a held random part, else nothing.
std::optional<base::TempDirMaker> publish_temp_dir_maker(std::string_view name) {
  for (std::string_view prefix : {kPublishProfileHarnessPrefix, kPublishHarnessPrefix}) {
    if (auto maker = base::held_temp_dir_maker(name, prefix)) return maker;
  }
  return std::nullopt;
}

}  // namespace

std::expected<base::HeldTempDir, std::string> create_publish_temp_dir(std::string_view prefix,
                                                                      const base::Environment& env) {
  // The environment is passed in, so the caller decides which temporary directory is used.
  const fs::path wanted = base::system_temp_dir(env);
  // path access: the process's temporary directory, opened and judged as a parent of zelk's own directories
  auto dir = base::make_own_temp_dir(wanted, prefix, publish_temp_dir_maker);
  if (!dir)
    return std::unexpected(fmt::format("failed to create temporary directory {}: {}",
                                       base::path_text(dir.error().path / std::string(prefix)),
                                       dir.error().numbered_message()));
  return std::move(*dir);
}

// Lays out the package in a fresh private directory for the gate. The caller receives the held
// directory on success; after a failure nothing is handed over.
std::expected<base::HeldTempDir, std::string> stage_publish_harness(std::string_view markdown,
                                                                    std::string_view profile_document,
                                                                    const std::vector<RegistryPackageFile>& files,
                                                                    const base::Environment& env) {
  auto dir = create_publish_temp_dir(kPublishProfileHarnessPrefix, env);
  if (!dir) return std::unexpected(dir.error());
  // Every failure after the directory exists must go through here, so that a half-filled directory
  // is removed before the message is returned.
  auto fail = [&](std::string message) {
    (void)base::remove_held_temp_dir(*dir);
    return std::unexpected(std::move(message));
  };
  // `staged` takes ownership of the descriptor it is given and closes it on return. A duplicate
  // leaves the one in `dir` open for the caller.
  base::OwnedFd top(::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0));
  if (!top.valid())
    return fail(fmt::format("failed to create publish harness package directory {}: {}", base::path_text(dir->path),
                            base::os_error_text(base::last_error())));
  const base::StoreDirectory staged(std::move(top), dir->path, std::nullopt, ::geteuid());
  if (auto written = base::create_private_file_at(staged.fd(), "SKILL.md", markdown); !written)
    return fail(fmt::format("failed to write publish harness skill fixture {}: {}",
                            base::path_text(dir->path / "SKILL.md"), base::os_error_text(written.error())));
  if (auto written = base::create_private_file_at(staged.fd(), "X.yaml", profile_document); !written)
    return fail(fmt::format("failed to write publish harness profile fixture {}: {}",
                            base::path_text(dir->path / "X.yaml"), base::os_error_text(written.error())));
  // A top-level "X.yaml" can be in the list when the profile was given from another place. It is
  // skipped because that name already holds the chosen profile; a nested "sub/X.yaml" is still
  // written.
  for (const auto& file : files) {
    // The gate tests what is published: the markdown and profile above.
    if (file.path == "SKILL.md" || file.path == "X.yaml") continue;
    const fs::path relative(file.path);
    // Parents are made on demand, so the order of `files` does not matter; mode 0700 keeps them
    // private to the user.
    auto below = staged.beneath(relative.parent_path(), base::StoreDirectory::Missing::kMake, 0700);
    if (!below)
      return fail(fmt::format("failed to create publish harness package directory {}: {}",
                              base::path_text(dir->path / relative.parent_path()),
                              base::os_error_text(below.error().error)));
    if (auto written = base::create_private_file_at(below->fd(), relative.filename().string(), file.content); !written)
      return fail(fmt::format("failed to write publish harness package file {}: {}",
                              base::path_text(dir->path / relative), base::os_error_text(written.error())));
  }
  return std::move(*dir);
}

// `path` may name a skill directory or a markdown file. The later steps build on the earlier ones:
// the markdown's place gives the default profile and the package root, the profile gives the
// scripts, and staging needs all of them.
std::expected<PublishPackage, std::string> prepare_publish_package(std::string_view path,
                                                                   const std::optional<std::string>& profile,
                                                                   const base::Environment& env, const fs::path& cwd) {
  const fs::path resolved = base::resolve_workspace_path(path, env, cwd);
  std::error_code ec;
  // path access: the skill directory the user publishes
  const fs::file_status status = fs::status(resolved, ec);
  if (ec)
    return std::unexpected(
        fmt::format("failed to read skill package {}: {}", base::path_text(resolved), base::os_error_text(ec)));
  // path access: the skill directory the user publishes
  const fs::path markdown_path = fs::is_directory(status) ? resolved / "SKILL.md" : resolved;

  PublishPackage package;
  auto markdown = read_text(markdown_path, kMaxStoreFileBytes);
  if (!markdown)
    return std::unexpected(
        fmt::format("failed to read skill markdown {}: {}", base::path_text(markdown_path), markdown.error()));
  package.markdown = std::move(*markdown);

  std::optional<fs::path> profile_path;
  if (profile) {
    // An absolute profile path is taken as it stands; other values are resolved against the
    // workspace.
    profile_path = profile->starts_with('/') ? fs::path(*profile) : base::resolve_workspace_path(*profile, env, cwd);
  } else if (markdown_path.has_parent_path()) {
    // The neighbouring "X.yaml" is optional: if it is absent the package has no profile, whereas a
    // profile named by the caller must be readable.
    const fs::path candidate = markdown_path.parent_path() / "X.yaml";
    // path access: the skill directory the user publishes
    if (fs::exists(candidate, ec)) profile_path = candidate;
  }
  if (profile_path) {
    auto text = read_text(*profile_path, kMaxStoreFileBytes);
    if (!text)
      return std::unexpected(
          fmt::format("failed to read skill profile {}: {}", base::path_text(*profile_path), text.error()));
    package.profile_document = std::move(*text);
  }

  // Only a file called "SKILL.md" brings its directory along. Another markdown file, such as
  // "notes.md", is published without extra files, though it may still have a profile.
  if (markdown_path.filename() == "SKILL.md" && markdown_path.has_parent_path()) {
    // The walk starts from the canonical root and compares canonical files, so the markdown and
    // profile paths are canonicalized as well.
    auto root = canonical_path(markdown_path.parent_path());
    if (!root)
      return std::unexpected(fmt::format("failed to canonicalize skill package directory {}: {}",
                                         base::path_text(markdown_path.parent_path()),
                                         base::os_error_text(root.error())));
    std::optional<fs::path> canonical_profile;
    if (profile_path) {
      if (auto real = canonical_path(*profile_path)) canonical_profile = std::move(*real);
    }
    auto canonical_markdown = canonical_path(markdown_path);
    if (!canonical_markdown)
      return std::unexpected(fmt::format("failed to canonicalize skill markdown {}: {}", base::path_text(markdown_path),
                                         base::os_error_text(canonical_markdown.error())));
    auto scripts = select_profile_script_names(canonical_profile);
    if (!scripts) return std::unexpected(scripts.error());
    auto files = collect_publish_package_files(*root, *canonical_markdown, canonical_profile, *scripts);
    if (!files) return std::unexpected(files.error());
    package.package_files = std::move(*files);
  }

  // Staging waits until the files are collected. `harness_hold` is stored beside the path, so the
  // staged directory stays held along with the package that names it.
  if (package.profile_document) {
    auto staged = stage_publish_harness(package.markdown, *package.profile_document, package.package_files, env);
    if (!staged) return std::unexpected(staged.error());
    package.harness_dir = staged->path;
    package.harness_hold = std::move(*staged);
  }
  return package;
}

}  // namespace zelk::registry
