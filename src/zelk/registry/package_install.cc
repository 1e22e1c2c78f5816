#include "zelk/registry/package_install.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/refs.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using InstallKind = RegistryInstallError::Kind;

// SKILL.md texts are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxSkillDocumentBytes = 16u << 20;

std::unexpected<RegistryInstallError> fail_at(InstallKind kind, const fs::path& path, std::string detail = {}) {
  return std::unexpected(RegistryInstallError::at_path(kind, path, std::move(detail)));
}

// One file of the skill directory, relative to the destination.
struct PlannedFile {
  fs::path relative;
  std::string_view bytes;
  InstallKind exists_kind;  // the refusal when different content is in the way
  bool present = false;
};

// The skill directory below the destination: the owner and name pieces of
// the reference (or the skill's name), then the version.
fs::path skill_directory(const RegistryInstallCandidate& c, const VerifiedRegistryPackage& verified) {
  const RegistryRef ref = parse_registry_ref(c.ref);
  fs::path dir;
  if (ref.skill_id.find('/') != std::string::npos) {
    size_t start = 0;
    for (;;) {
      const size_t slash = ref.skill_id.find('/', start);
      dir /= registry_path_slug(std::string_view(ref.skill_id).substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  } else {
    dir /= registry_path_slug(verified.skill.name);
  }
  const std::optional<std::string>& version = ref.version ? ref.version : c.version;
  if (version) dir /= registry_path_slug(*version);
  return dir;
}

// A directory of the install's way that could not be opened or made: a
// link met where the opened root holds the destination refused naming it,
// one met below the destination told as "Not a directory", as a file of the
// package below it is told; another user's link refused in its own words.
std::unexpected<RegistryInstallError> directory_failure(const base::StoreDirectoryError& error,
                                                        bool below_destination) {
  if (error.kind == base::StoreDirectoryError::Kind::kIo)
    return fail_at(InstallKind::kIo, error.path, base::os_error_text(error.error));
  if (error.kind != base::StoreDirectoryError::Kind::kLink) return fail_at(InstallKind::kIo, error.path, error.message());
  if (below_destination)
    return fail_at(InstallKind::kIo, error.path, base::os_error_text(std::make_error_code(std::errc::not_a_directory)));
  return fail_at(InstallKind::kIo, error.path, base::symbolic_link_refusal(error.path));
}

// Whether the file is already in place with the same bytes, below the
// destination opened as `destination`. Anything else in its place (other
// bytes, a link, a FIFO, a directory) is never opened for more than a
// bounded read and refuses the install.
std::expected<bool, RegistryInstallError> check_existing(const base::StoreDirectory& destination,
                                                         const PlannedFile& file) {
  const fs::path path = destination.path() / file.relative;
  auto existing = base::read_file_below(destination, file.relative, file.bytes.size());
  if (!existing) {
    const std::error_code ec = existing.error();
    if (ec == std::errc::file_too_large || ec == std::errc::too_many_symbolic_link_levels ||
        ec == std::errc::invalid_argument || ec == std::errc::is_a_directory)
      return fail_at(file.exists_kind, path);
    return fail_at(InstallKind::kIo, path, base::os_error_text(ec));
  }
  if (!*existing) return false;
  if (**existing != file.bytes) return fail_at(file.exists_kind, path);
  return true;
}

// Writes the file below the destination unless it appeared meanwhile with
// the same bytes; true when this call wrote it. What is made is the
// destination's owner's.
std::expected<bool, RegistryInstallError> write_new(const base::StoreDirectory& destination, const PlannedFile& file) {
  auto dir = destination.beneath(file.relative.parent_path(), base::StoreDirectory::Missing::kMake);
  if (!dir) return directory_failure(dir.error(), true);
  auto created =
      base::create_file_atomically(*dir, file.relative.filename().string(), file.bytes, base::WriteSync::kNone);
  if (created) return *created == base::CreateOutcome::kWritten;
  if (created.error().kind == base::AtomicWriteError::Kind::kConflict)
    return fail_at(file.exists_kind, destination.path() / file.relative);
  return fail_at(InstallKind::kIo, created.error().path, base::os_error_text(created.error().error));
}

// Where the install goes: the opened root and the destination's path below
// it, or nothing when the destination does not lie below the root.
std::optional<fs::path> destination_below_root(const RegistryInstallOptions& options) {
  if (options.opened_root.empty()) return fs::path();
  const fs::path below = options.destination.lexically_relative(options.opened_root);
  if (below.empty()) return std::nullopt;
  if (below == ".") return fs::path();
  for (const auto& piece : below)
    if (piece == "..") return std::nullopt;
  return below;
}

// Paths, repeats and limits of the package files, before anything on disk is read.
std::expected<void, RegistryInstallError> check_package_files(const RegistryInstallCandidate& c) {
  auto checked = check_package_file_paths(c.package_files);
  if (checked) checked = check_package_limits(c.package_files);
  if (!checked) return std::unexpected(RegistryInstallError::make(InstallKind::kPackageFileInvalid, c.ref, checked.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> validate_package_file_path(std::string_view path) {
  if (path.empty()) return std::unexpected("package file path cannot be empty");
  if (path.find('\\') != std::string_view::npos)
    return std::unexpected(fmt::format("package file path '{}' must use / separators", path));
  if (path.starts_with('/')) return std::unexpected(fmt::format("package file path '{}' must be relative", path));
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash - start);
    if (piece.empty() || piece.starts_with('.'))
      return std::unexpected(fmt::format("package file path '{}' contains an unsafe segment", path));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (path == "X.yaml" || path == "SKILL.md")
    return std::unexpected(fmt::format("{} is stored in its dedicated registry field", path));
  return {};
}

std::expected<void, std::string> check_package_file_paths(const std::vector<RegistryPackageFile>& files) {
  std::set<std::string_view> seen;
  for (const auto& file : files) {
    if (auto valid = validate_package_file_path(file.path); !valid) return valid;
    if (!seen.insert(file.path).second) return std::unexpected(fmt::format("duplicate package file '{}'", file.path));
  }
  return {};
}

std::expected<void, std::string> check_package_limits(const std::vector<RegistryPackageFile>& files) {
  if (files.size() > kMaxPackageFiles)
    return std::unexpected(
        fmt::format("package holds {} files; at most {} are allowed", files.size(), kMaxPackageFiles));
  size_t total = 0;
  for (const auto& file : files) {
    if (file.content.size() > kMaxPackageFileBytes)
      return std::unexpected(fmt::format("package file '{}' holds {} bytes; at most {} are allowed", file.path,
                                         file.content.size(), kMaxPackageFileBytes));
    total += file.content.size();
  }
  if (total > kMaxPackageBytes)
    return std::unexpected(
        fmt::format("package files hold {} bytes in all; at most {} are allowed", total, kMaxPackageBytes));
  return {};
}

std::expected<RegistryInstallResult, RegistryInstallError> install_registry_package(
    const RegistryInstallCandidate& candidate, const RegistryInstallOptions& options) {
  auto verified = verify_registry_signed_manifest(candidate, options);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (auto files = check_package_files(candidate); !files) return std::unexpected(std::move(files.error()));

  const fs::path& destination = options.destination;
  const fs::path root_path = options.opened_root.empty() ? destination : options.opened_root;
  const auto links =
      options.opened_root_is_home ? base::StoreDirectory::Links::kOwnersOwn : base::StoreDirectory::Links::kRefuse;
  const std::optional<fs::path> below = destination_below_root(options);
  if (!below)
    return fail_at(InstallKind::kIo, destination,
                   base::os_error_text(std::make_error_code(std::errc::invalid_argument)));
  const fs::path skill_dir = skill_directory(candidate, *verified);
  std::vector<PlannedFile> files;
  files.push_back({skill_dir / "SKILL.md", candidate.markdown, InstallKind::kDestinationExists});
  if (candidate.profile_document) {
    files.push_back({skill_dir / ".zelk" / "profile.json", *verified->profile_state, InstallKind::kProfileStateExists});
    files.push_back({skill_dir / "X.yaml", *candidate.profile_document, InstallKind::kRunnerManifestExists});
  }
  for (const auto& file : candidate.package_files)
    files.push_back({skill_dir / file.path, file.content, InstallKind::kPackageFileExists});

  // Every file is judged before the first is written, so a refused version
  // leaves the directory as it was. Nothing there yet: nothing is present.
  std::optional<base::StoreDirectory> existing;
  if (auto root = base::StoreDirectory::open(root_path, links)) {
    auto reached = root->beneath(*below);
    if (reached) {
      existing = std::move(*reached);
    } else if (reached.error().error != std::errc::no_such_file_or_directory) {
      return directory_failure(reached.error(), false);
    }
  } else if (root.error() != std::errc::no_such_file_or_directory) {
    return fail_at(InstallKind::kIo, destination / files.front().relative, root.error().numbered_message());
  }
  if (existing) {
    for (auto& file : files) {
      auto present = check_existing(*existing, file);
      if (!present) return std::unexpected(std::move(present.error()));
      file.present = *present;
    }
  }

  bool wrote = false;
  for (const auto& file : files) {
    if (file.present) continue;
    if (!existing) {
      // Made for the owner of the nearest directory that exists: root
      // installing into a user's home leaves it the user's.
      auto root = base::StoreDirectory::open_or_make(root_path, 0777, links);
      if (!root) return directory_failure(root.error(), false);
      auto made = root->beneath(*below, base::StoreDirectory::Missing::kMake);
      if (!made) return directory_failure(made.error(), false);
      existing = std::move(*made);
    }
    auto written = write_new(*existing, file);
    if (!written) return std::unexpected(std::move(written.error()));
    wrote = wrote || *written;
  }

  RegistryInstallResult result;
  result.skill_path = destination / skill_dir / "SKILL.md";
  result.skill_name = verified->skill.name;
  result.source = candidate.source;
  result.source_label = candidate.source_label;
  result.digest = verified->markdown_digest;
  result.runner_names = verified->runner_names;
  result.skill_id = verified->origin.skill_id;
  result.version = verified->origin.version;
  result.profile_digest = verified->profile_digest;
  if (candidate.profile_document) result.profile_state_path = destination / skill_dir / ".zelk" / "profile.json";
  result.unchanged = !wrote;
  result.trust_tier = verified->trust_tier;
  for (const auto& file : files)
    result.files.push_back({file.relative.lexically_relative(skill_dir), std::string(file.bytes)});
  return result;
}

std::expected<parser::SkillProfile, adapters::RuntimeError> load_skill_package(const fs::path& skill_dir) {
  const fs::path path = skill_dir / "SKILL.md";
  std::error_code ec;
  // path access: a skill directory the caller names, not a store
  if (!fs::exists(path, ec)) return std::unexpected(adapters::RuntimeError::skill_file_missing(base::utf8_lossy(path.native())));
  // path access: a skill directory the caller names, not a store
  auto text = base::read_regular_file(path, kMaxSkillDocumentBytes);
  if (!text) return std::unexpected(adapters::RuntimeError::io("reading skill markdown", base::os_error_text(text.error())));
  auto document = parser::parse_skill_markdown(*text);
  if (!document) return std::unexpected(adapters::RuntimeError::skill_parse(document.error().message()));
  auto skill = parser::validate_skill_profile(*document, parser::SkillValidationMode::kStrict);
  if (!skill) return std::unexpected(adapters::RuntimeError::skill_validation(skill.error().message()));
  return std::move(*skill);
}

std::vector<std::string> select_default_runners(const std::map<std::string, parser::RunnerDefinition>& runners) {
  std::vector<std::string> names;
  for (const auto& [name, runner] : runners)
    if (runner.is_default) names.push_back(name);
  return names;
}

std::string nested_registry_admission_failure(std::string_view ref, const RegistryInstallError& error) {
  return nested_registry_admission_failure(ref, error.message());
}

std::string nested_registry_admission_failure(std::string_view ref, std::string_view failure) {
  return fmt::format("nested skill registry ref '{}' failed admission: {}", ref, failure);
}

std::expected<fs::path, std::string> nested_registry_skill_dir(std::string_view ref,
                                                               const RegistryInstallResult& result) {
  fs::path dir = result.skill_path.parent_path();
  if (dir.empty())
    return std::unexpected(fmt::format("nested skill registry ref '{}' installed to invalid path {}", ref,
                                       base::utf8_lossy(result.skill_path.native())));
  return dir;
}

}  // namespace zelk::registry
