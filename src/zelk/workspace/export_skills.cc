/*
 * Finds skill packages on disk and turns them into the ExportedSkill values from which documents
 * are rendered. collect_export_skills either scans the project or resolves the given references;
 * both ways yield canonical package directories, which read_skill then loads one at a time.
 * SKILL.md supplies the contract, and the optional X.yaml profile can hide a package from a scan
 * or supply inputs the contract lacks. The first error ends the collection, so a caller gets
 * either the whole sorted list or an ExportError. The packages are only read here.
 */
#include "zelk/workspace/export_skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/skill_document.h"
#include "zelk/workspace/repository_listing.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

// Skill documents and profiles are small; the bound keeps a stray huge file
// from being read whole.
constexpr size_t kMaxSkillFileBytes = 16u << 20;

constexpr std::string_view kDefaultDescription = "Run this skill through zelk governance.";

// The `skill` command's own options, which an input may not shadow.
constexpr std::array<std::string_view, 7> kReservedInputs = {
    "json", "run_id", "answers", "credential", "secret_env", "receipt_dir", "non_interactive"};

// Resolves links and needs the path to exist. `context` opens the error text, as in
// "canonicalizing skill directory /p: ...".
std::expected<fs::path, ExportError> canonical(const fs::path& path, std::string_view context) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);  // path access: the skill packages exported, read only
  if (ec)
    return std::unexpected(ExportError::io(fmt::format("{} {}", context, base::path_text(path)), base::os_error_text(ec)));
  return out;
}

// Refuses text that is not valid UTF-8 before a parser sees it, and names the file in each error.
std::expected<std::string, ExportError> read_text(const fs::path& path) {
  auto bytes = base::read_regular_file(path, kMaxSkillFileBytes);  // path access: the skill packages exported, read only
  if (!bytes)
    return std::unexpected(ExportError::io("reading " + base::path_text(path), base::os_error_text(bytes.error())));
  if (!base::is_valid_utf8(*bytes))
    return std::unexpected(ExportError::io("reading " + base::path_text(path), "stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_official_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_name_character);
}

// An input becomes a "--name" option in the exported command. "max_items" passes; "2nd" fails on
// its first character, "dry-run" on the hyphen, and "json" because the command has that option
// itself.
bool is_safe_flag_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); })) return false;
  return std::find(kReservedInputs.begin(), kReservedInputs.end(), name) == kReservedInputs.end();
}

ExportError unresolved(const std::string& reference) {
  return ExportError::invalid_request(
      fmt::format("skill reference {} does not resolve to a SKILL.md package", reference));
}

// The official packages one candidate offers: itself, or each package directly inside it.
std::expected<std::vector<fs::path>, ExportError> official_matches(const fs::path& candidate) {
  if (auto package = find_skill_package(candidate)) return std::vector<fs::path>{*package};
  // A candidate that does not exist gives an empty list here, not an error, which lets the caller
  // try its next candidate.
  auto entries = export_directory_entries(candidate);
  if (!entries) return std::unexpected(entries.error());
  std::vector<fs::path> matches;
  for (const fs::path& entry : *entries) {
    if (auto package = find_skill_package(entry)) matches.push_back(*package);
  }
  return matches;
}

std::map<std::string, ExportedInput> exported_inputs(const parser::InputDeclarations& declarations) {
  std::map<std::string, ExportedInput> out;
  for (const auto& [name, declaration] : declarations)
    out[name] = ExportedInput{declaration.description, declaration.required};
  return out;
}

// The inputs of a profile: those of its first default runner, or of its only runner.
const parser::InputDeclarations* profile_inputs(const parser::RunnerManifest& profile) {
  // A runner marked as default wins even when there are several runners. The result points into
  // `profile`, so it must not outlive it.
  for (const auto& [name, runner] : profile.runners) {
    if (runner.is_default) return &runner.inputs;
  }
  if (profile.runners.size() == 1) return &profile.runners.begin()->second.inputs;
  // With no runner, or several and none marked as default, there is no choice to make, and the
  // skill is exported without inputs.
  return nullptr;
}

// One package, or nothing when the scan passes over it.
std::expected<std::optional<ExportedSkill>, ExportError> read_skill(const fs::path& dir, bool scanning) {
  // The profile is loaded first because its visibility decides whether a scan needs SKILL.md at
  // all. A profile that fails to parse or validate is an error even during a scan.
  std::optional<parser::RunnerManifest> profile;
  const fs::path profile_path = dir / "X.yaml";
  std::error_code ec;
  if (fs::exists(fs::status(profile_path, ec)) && !ec) {  // path access: the skill packages exported, read only
    auto text = read_text(profile_path);
    if (!text) return std::unexpected(text.error());
    auto loaded = parser::load_runner_manifest_yaml(*text);
    if (!loaded)
      return std::unexpected(
          ExportError::definition(fmt::format("parsing {}: {}", base::path_text(profile_path), loaded.error().message())));
    auto validated = parser::validate_runner_manifest(std::move(*loaded));
    if (!validated)
      return std::unexpected(ExportError::definition(
          fmt::format("validating {}: {}", base::path_text(profile_path), validated.error().message())));
    profile = std::move(*validated);
  }
  // Internal packages are left out of a scan only; one named by a reference is still exported.
  // Returning here also means that a faulty SKILL.md in an internal package does not stop the
  // scan.
  if (scanning && profile && profile->catalog && profile->catalog->visibility == parser::CatalogVisibility::kInternal)
    return std::nullopt;

  const fs::path contract_path = dir / "SKILL.md";
  auto text = read_text(contract_path);
  if (!text) return std::unexpected(text.error());
  auto markdown = parser::parse_skill_markdown(*text);
  if (!markdown)
    return std::unexpected(ExportError::definition(
        fmt::format("parsing {}: {}", base::path_text(contract_path), markdown.error().message())));
  auto contract = parser::validate_skill_profile(*markdown, parser::SkillValidationMode::kStrict);
  if (!contract)
    return std::unexpected(ExportError::definition(
        fmt::format("validating {}: {}", base::path_text(contract_path), contract.error().message())));

  ExportedSkill skill;
  skill.name = contract->name;
  // The default stands in for an absent description only; an empty one that reaches this point is
  // kept.
  skill.description = contract->description.value_or(std::string(kDefaultDescription));
  skill.source = dir;
  // The two sources are not merged. As soon as the contract declares one input, those of the
  // profile are ignored.
  if (!contract->inputs.empty()) {
    skill.inputs = exported_inputs(contract->inputs);
  } else if (profile) {
    if (const parser::InputDeclarations* inputs = profile_inputs(*profile)) skill.inputs = exported_inputs(*inputs);
  }
  // The name becomes the folder that holds the exported document, so it must be a single path
  // segment: "a/b" and ".." are refused.
  if (skill.name == "." || skill.name == ".." || skill.name.find_first_of("/\\") != std::string::npos)
    return std::unexpected(ExportError::invalid_request(
        fmt::format("skill name {} cannot be exported because it is not a safe path segment", skill.name)));
  // One unsuitable input refuses the whole skill, and with it the export, so that no document
  // offers a command with a missing or clashing option.
  for (const auto& [name, input] : skill.inputs) {
    if (!is_safe_flag_name(name))
      return std::unexpected(ExportError::invalid_request(
          fmt::format("skill input {} cannot be exported because it is not a safe zelk skill flag", name)));
  }
  return skill;
}

// The project's own packages: the root itself, then each package in "skills".
std::expected<std::vector<fs::path>, ExportError> scanned_packages(const fs::path& root) {
  std::vector<fs::path> out;
  // The root comes first, but collect_export_skills sorts by name later, so this order matters
  // only between skills of equal name.
  if (base::can_stat(root / "SKILL.md")) {  // path access: the skill packages exported, read only
    auto dir = canonical(root, "canonicalizing root skill");
    if (!dir) return std::unexpected(dir.error());
    out.push_back(std::move(*dir));
  }
  // A project without a "skills" folder simply adds nothing, since a missing directory reads as
  // empty.
  auto entries = export_directory_entries(root / "skills");
  if (!entries) return std::unexpected(entries.error());
  for (const fs::path& entry : *entries) {
    // Plain files and folders without a SKILL.md are passed over silently; a package that has one
    // but cannot be canonicalized is an error.
    if (!base::can_stat(entry / "SKILL.md")) continue;  // path access: the skill packages exported, read only
    auto dir = canonical(entry, "canonicalizing skill directory");
    if (!dir) return std::unexpected(dir.error());
    out.push_back(std::move(*dir));
  }
  return out;
}

}  // namespace

ExportError ExportError::io(std::string context, std::string system_text) {
  return {Kind::kIo, std::move(context), std::move(system_text)};
}
ExportError ExportError::invalid_request(std::string message) {
  return {Kind::kInvalidRequest, std::move(message), {}};
}
ExportError ExportError::definition(std::string message) { return {Kind::kDefinition, std::move(message), {}}; }
ExportError ExportError::unsupported(std::string message) { return {Kind::kUnsupported, std::move(message), {}}; }

// Only I/O errors have two parts, joined as in "reading /p/SKILL.md: stream did not contain valid
// UTF-8". The other kinds carry their full message in `text`.
std::string ExportError::message() const {
  if (kind == Kind::kIo) return fmt::format("{}: {}", text, system);
  return text;
}

// Returns full paths, not bare names. A missing directory gives an empty list, while other
// failures, including one midway through the listing, give an error and drop the entries read so
// far.
std::expected<std::vector<fs::path>, ExportError> export_directory_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);  // path access: the skill packages exported, read only
  if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
  std::vector<fs::path> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());  // path access: the skill packages exported, read only
  if (ec) return std::unexpected(ExportError::io("reading " + base::path_text(dir), base::os_error_text(ec)));
  // The iteration order of a directory is unspecified; sorting makes repeated exports process
  // packages in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts a package directory or the path of its document. "/p/skill.md" is taken as "/p" whatever
// the case of its last part, but the directory must then really offer "SKILL.md". The result is
// not canonical yet; callers see to that.
std::optional<fs::path> find_skill_package(const fs::path& path) {
  fs::path candidate = path;
  const fs::path last = path.filename();
  std::string name = last.native();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  if (name == "SKILL.MD") {
    // A bare file name has no directory part to return, so it does not count as a package.
    if (!path.has_parent_path()) return std::nullopt;
    candidate = path.parent_path();
  }
  if (!base::can_stat(candidate / "SKILL.md")) return std::nullopt;  // path access: the skill packages exported, read only
  return candidate;
}

// Local packages take precedence over official ones. For "deploy" the order is skills/deploy and
// deploy under the project root, then deploy and zelk/deploy under each official root in turn.
// "zelk/deploy" is tried locally as written, and its prefix is removed only for the official
// lookup.
std::expected<fs::path, ExportError> resolve_export_skill_reference(const std::string& reference,
                                                                    const fs::path& project_root,
                                                                    const std::vector<fs::path>& official_roots) {
  std::vector<fs::path> local;
  // An absolute reference is tried only as it stands. Its leading slash rules it out as an
  // official name, so a failure here ends as unresolved.
  if (reference.starts_with('/')) {
    local.push_back(reference);
  } else {
    local.push_back(project_root / "skills" / reference);
    local.push_back(project_root / reference);
  }
  for (const fs::path& candidate : local) {
    if (auto package = find_skill_package(candidate)) return canonical(*package, "canonicalizing skill reference");
  }
  std::string name;
  if (is_official_name(reference))
    name = reference;
  else if (reference.starts_with("zelk/") && is_official_name(std::string_view(reference).substr(5)))
    name = reference.substr(5);
  else
    return std::unexpected(unresolved(reference));
  // The first candidate that offers a package decides. If it offers several, the reference is
  // refused as ambiguous and later candidates are not consulted.
  for (const fs::path& root : official_roots) {
    for (const fs::path& candidate : {root / name, root / "zelk" / name}) {
      auto matches = official_matches(candidate);
      if (!matches) return std::unexpected(matches.error());
      if (matches->empty()) continue;
      if (matches->size() > 1)
        return std::unexpected(ExportError::invalid_request(
            fmt::format("official skill reference {} is ambiguous in {}; use an explicit skill path", reference,
                        base::path_text(candidate))));
      return canonical(matches->front(), "canonicalizing official skill reference");
    }
  }
  return std::unexpected(unresolved(reference));
}

std::expected<std::vector<ExportedSkill>, ExportError> collect_export_skills(const ExportSkillSources& sources) {
  std::vector<fs::path> packages;
  // Scanning and references exclude each other: a single reference switches the scan off, and with
  // it the filter for internal packages.
  const bool scanning = sources.references.empty();
  if (scanning) {
    auto scanned = scanned_packages(sources.project_root);
    if (!scanned) return std::unexpected(scanned.error());
    packages = std::move(*scanned);
  }
  for (const std::string& reference : sources.references) {
    auto package = resolve_export_skill_reference(reference, sources.project_root, sources.official_roots);
    if (!package) return std::unexpected(package.error());
    packages.push_back(std::move(*package));
  }
  std::vector<ExportedSkill> skills;
  for (const fs::path& package : packages) {
    auto skill = read_skill(package, scanning);
    if (!skill) return std::unexpected(skill.error());
    // An empty optional is a package the scan passed over, not a failure.
    if (*skill) skills.push_back(std::move(**skill));
  }
  // Stable, so skills of equal name keep the order in which their packages were found or
  // referenced.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const ExportedSkill& a, const ExportedSkill& b) { return a.name < b.name; });
  return skills;
}

}  // namespace zelk::workspace
