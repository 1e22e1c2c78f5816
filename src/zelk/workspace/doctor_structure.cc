/*
 * Checks a repository's structure in four passes: line budgets, imports across packages, tool
 * directories and skill profiles. Each pass appends to one shared list of findings, and
 * finish_doctor_diagnostic gives each finding its instance id on the way in. A problem in the
 * repository becomes a finding, while a file or directory that cannot be read, or a tool manifest
 * that cannot be parsed, ends the whole run with an error. The entry point normalizes the root
 * first, then runs the passes, sorts what they found and marks the report failed if there is
 * anything in it.
 */
#include "zelk/workspace/doctor_structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/file_io.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/receipt/directories.h"
#include "zelk/tools/tool_fingerprint.h"
#include "zelk/workspace/repository_listing.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

// Holds the one manifest member the staleness check needs. Without a hash in the manifest that
// check is skipped.
struct ToolManifestProbe {
  std::optional<std::string> source_hash;
};

// The unnamed pointer only selects the overload for this type; its value is not used. Unknown
// members are skipped, so the probe need not know the rest of the manifest.
const base::RecordSpec<ToolManifestProbe>& json_record_spec(const ToolManifestProbe*) {
  static const base::RecordSpec<ToolManifestProbe> spec(
      "struct ToolManifestProbe", {base::optional<&ToolManifestProbe::source_hash>("source_hash")},
      base::skip_unknown());
  return spec;
}

// `path` is relative to the root and is also the finding's ref and location. `max_lines` is
// inclusive: a count equal to it passes.
struct FileBudget {
  std::string_view path;
  uint64_t max_lines;
};

constexpr FileBudget kDoctorFileBudgets[] = {
    {"packages/cli/src/index.ts", 1000},
    {"packages/cli/src/commands/doctor.ts", 950},
};

using Findings = std::vector<DoctorDiagnostic>;
using Check = WalkResult;

// Evidence members in the order of the check's template; only texts and
// counts occur.
using EvidenceMembers = std::vector<std::pair<std::string_view, base::JsonValue>>;

// One finding before its instance id: the diagnostic's fields, from which
// the template texts its id is digested from are built.
struct StructureFinding {
  // The view members do not own their text, so what they point to must live until
  // finish_doctor_diagnostic has copied it; the checks here pass string literals. Texts built at
  // run time belong in the owning strings.
  std::string_view id;
  std::string_view title;
  std::string message;
  std::string_view target_kind;
  std::string ref;
  std::string path;
  std::optional<std::string_view> json_pointer;
  EvidenceMembers evidence;
  DoctorRepair repair;
};

// The template text of the evidence: members in template order, texts
// quoted for the instance id, counts in decimal.
std::string evidence_template_text(const EvidenceMembers& evidence) {
  std::string out = "{";
  for (const auto& [key, value] : evidence) {
    // A size above 1 means a member already follows the brace, so a comma is due. Two counts give
    // {"line_count":1200,"max_lines":1000}, and no members give {}.
    if (out.size() > 1) out += ',';
    out += quote_json_text(key) + ":";
    // Whatever is not a text is read as an unsigned number, so a negative, boolean or nested value
    // has no place in the evidence.
    out += value.is_string() ? quote_json_text(value.as_string()) : std::to_string(value.as_number().as_unsigned());
  }
  return out + "}";
}

// `target_kind` and `json_pointer` are placed between quotes without escaping, so they must be
// plain texts that need none. The ref and the path can hold file names and go through
// quote_json_text.
DoctorDiagnostic finish_doctor_diagnostic(StructureFinding f) {
  const std::string target_text = fmt::format(R"({{"kind":"{}","ref":{}}})", f.target_kind, quote_json_text(f.ref));
  const std::string location_text =
      f.json_pointer ? fmt::format(R"({{"path":{},"json_pointer":"{}"}})", quote_json_text(f.path), *f.json_pointer)
                     : fmt::format(R"({{"path":{}}})", quote_json_text(f.path));
  DoctorDiagnostic d;
  d.id = std::string(f.id);
  // The id must be computed before the moves below empty the ref, path and evidence. Title,
  // message, severity and repair are not part of it, so rewording them keeps the id, while any
  // changed evidence value gives a new one.
  d.instance_id = doctor_finding_instance_id(f.id, target_text, location_text, evidence_template_text(f.evidence));
  d.severity = DoctorSeverity::kError;
  d.title = std::string(f.title);
  d.message = std::move(f.message);
  d.target = base::JsonObject{{"kind", std::string(f.target_kind)}, {"ref", std::move(f.ref)}};
  d.location =
      DoctorLocation{std::move(f.path), f.json_pointer ? std::optional<std::string>(*f.json_pointer) : std::nullopt};
  d.evidence.emplace();
  // The stored object is written in key order, not in template order. That is why the digest above
  // is taken from the vector and not from this object.
  for (auto& [key, value] : f.evidence) d.evidence->insert_or_assign(std::string(key), std::move(value));
  d.repairs.push_back(std::move(f.repair));
  return d;
}

// Command, contents, patch and path stay unset. A finding whose repair is left like this has no
// "next:" line in the text report; the stale-manifest check adds a command itself.
DoctorRepair structure_repair(std::string_view id, DoctorRepairKind kind, DoctorConfidence confidence, DoctorRisk risk,
                              bool review) {
  DoctorRepair repair;
  repair.id = std::string(id);
  repair.kind = kind;
  repair.confidence = confidence;
  repair.risk = risk;
  repair.requires_human_review = review;
  return repair;
}

// The text after the last "." of a name, unless that "." is the only one and
// starts the name.
std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The comparison is case-sensitive and looks at the last extension only: "index.d.ts" counts as
// "ts", while "a.TS" and ".ts" do not count.
bool is_source_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kExtensions = {"ts", "tsx", "js", "jsx", "mts", "mjs", "cts", "cjs"};
  const auto extension = name_extension(name);
  return extension && std::find(kExtensions.begin(), kExtensions.end(), *extension) != kExtensions.end();
}

// Splits the path relative to the root at each slash: "packages/a/src/x.ts" gives four parts.
// There is at least one part, even for an empty text, but callers must check the size before
// reading further ones.
std::vector<std::string> relative_path_components(const fs::path& root, const fs::path& path) {
  const std::string text = relative_display_path(root, path);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

Check check_file_budgets(const fs::path& root, Findings& findings) {
  for (const FileBudget& budget : kDoctorFileBudgets) {
    const fs::path file = root / budget.path;
    // path access: zelk doctor reads the user's repository for a report
    if (!base::can_stat(file)) continue;
    auto text = read_required_authoring_text(file);
    if (!text) return std::unexpected(text.error());
    // Counts newline characters, so a last line without one is not included: with a budget of
    // 1000, a file of 1001 lines that lacks the final newline counts as 1000 and passes.
    const auto lines = static_cast<uint64_t>(std::count(text->begin(), text->end(), '\n'));
    if (lines <= budget.max_lines) continue;
    const std::string path(budget.path);
    findings.push_back(finish_doctor_diagnostic(StructureFinding{
        "zelk.structure.file_budget.exceeded", "File exceeded structural line budget",
        fmt::format("{} is {} lines, above the enforced budget of {}.", path, lines, budget.max_lines), "workspace",
        path, path, std::nullopt, EvidenceMembers{{"line_count", lines}, {"max_lines", budget.max_lines}},
        structure_repair("split_file_along_real_boundary", DoctorRepairKind::kManual, DoctorConfidence::kMedium,
                         DoctorRisk::kLow, false)}));
  }
  return {};
}

// Takes the text between the first two quotes of this kind; without a closing quote nothing is
// added. `specifiers` collects over the whole file, so a module imported on several lines is
// listed once and leads to one finding.
void add_quoted_specifier(std::string_view line, char quote, std::vector<std::string>& specifiers) {
  const size_t open = line.find(quote);
  if (open == std::string_view::npos) return;
  const size_t close = line.find(quote, open + 1);
  if (close == std::string_view::npos) return;
  std::string specifier(line.substr(open + 1, close - open - 1));
  if (std::find(specifiers.begin(), specifiers.end(), specifier) == specifiers.end())
    specifiers.push_back(std::move(specifier));
}

// The quoted texts of the lines that begin with "import " or "export ": per
// line the first double-quoted and the first single-quoted one, each once.
std::vector<std::string> import_specifiers(std::string_view text) {
  std::vector<std::string> specifiers;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      // The carriage return is dropped only where a newline followed it, so CRLF files give the
      // same lines as LF files.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // Leading white space goes first, so indented statements count as well. Each line is judged by
    // itself: a specifier on a later line of a statement is picked up only if that line too begins
    // with one of the two words.
    line = base::trim_unicode_start(line);
    if (!line.starts_with("import ") && !line.starts_with("export ")) continue;
    add_quoted_specifier(line, '"', specifiers);
    add_quoted_specifier(line, '\'', specifiers);
  }
  return specifiers;
}

Check check_reach_ins(const fs::path& root, Findings& findings) {
  const fs::path packages = root / "packages";
  // path access: zelk doctor reads the user's repository for a report
  if (!base::can_stat(packages)) return {};
  auto files = collect_source_files(packages);
  if (!files) return std::unexpected(files.error());
  for (const fs::path& file : *files) {
    const std::vector<std::string> from = relative_path_components(root, file);
    // The size check guards from[1], the name of the package that the file belongs to.
    if (from.size() < 2 || from[0] != "packages") continue;
    const std::string& source_package = from[1];
    auto text = read_required_authoring_text(file);
    if (!text) return std::unexpected(text.error());
    const std::string relative = relative_display_path(root, file);
    for (const std::string& specifier : import_specifiers(*text)) {
      // Only relative specifiers can be resolved against the file's directory; package names such
      // as "zod" are the permitted way across and are passed over.
      if (!specifier.starts_with('.')) continue;
      const fs::path resolved = receipt::normalize_display_path((file.parent_path() / specifier).native());
      const std::vector<std::string> to = relative_path_components(root, resolved);
      // In packages/a/src/x.ts, "../../b/src/y" resolves to packages/b/src/y: three or more parts,
      // "src" in third place and "b" instead of "a", so it is reported. A path into another part
      // of b, or into a's own src, is not.
      if (to.size() < 3 || to[0] != "packages" || to[2] != "src" || to[1] == source_package) continue;
      const std::string resolved_text = relative_display_path(root, resolved);
      findings.push_back(finish_doctor_diagnostic(StructureFinding{
          "zelk.structure.cross_package_reach_in", "Cross-package src reach-in is forbidden",
          fmt::format("{} imports {}, reaching into packages/{}/src directly.", relative, specifier, to[1]),
          "workspace", relative, relative, std::nullopt,
          EvidenceMembers{{"specifier", specifier},
                          {"source_package", source_package},
                          {"target_package", to[1]},
                          {"resolved_path", resolved_text}},
          structure_repair("replace_with_package_boundary_import", DoctorRepairKind::kManual, DoctorConfidence::kHigh,
                           DoctorRisk::kLow, false)}));
    }
  }
  return {};
}

// One tool can give up to three findings, since an old tool.yaml, a stale hash and missing
// fixtures are tested one after another and none of them ends the check.
Check check_tool(const fs::path& root, const std::string& ref, const fs::path& tool_dir, Findings& findings) {
  const std::string manifest_relative = relative_display_path(root, tool_dir / "manifest.json");
  // path access: zelk doctor reads the user's repository for a report
  if (base::can_stat(tool_dir / "tool.yaml")) {
    const std::string location = relative_display_path(root, tool_dir / "tool.yaml");
    findings.push_back(finish_doctor_diagnostic(
        StructureFinding{"zelk.tool.manifest.removed_format", "tool.yaml is no longer supported",
                         fmt::format("Tool {} still uses tool.yaml. Zelk resolves manifest.json only.", ref), "tool",
                         ref, location, std::nullopt, EvidenceMembers{{"expected_manifest", manifest_relative}},
                         structure_repair("replace_removed_tool_manifest", DoctorRepairKind::kManual,
                                          DoctorConfidence::kHigh, DoctorRisk::kMedium, true)}));
  }
  // A directory without manifest.json is finished here, so it gets no finding about fixtures; at
  // most the tool.yaml finding above remains.
  const fs::path manifest_path = tool_dir / "manifest.json";
  // path access: zelk doctor reads the user's repository for a report
  if (!base::can_stat(manifest_path)) return {};
  auto text = read_required_authoring_text(manifest_path);
  if (!text) return std::unexpected(text.error());
  // A manifest that does not parse is returned as an error, not added as a finding, and so no
  // report is produced at all. An invalid skill profile is treated differently and becomes a
  // finding.
  auto probe = base::read_json_text<ToolManifestProbe>(*text);
  if (!probe)
    return std::unexpected(
        adapters::RuntimeError::json("reading tool manifest " + manifest_relative, probe.error().to_string()));
  if (probe->source_hash) {
    auto current = tools::resolve_tool_source(tool_dir);
    if (!current)
      return std::unexpected(
          adapters::RuntimeError::effect_state("checking tool manifest source hash", current.error().message()));
    // "expected" is the hash of the sources as they are now and "actual" is the one recorded in
    // the manifest. The rebuild command names the tool directory relative to the root.
    if (*current != *probe->source_hash) {
      DoctorRepair rebuild = structure_repair("rebuild_tool_manifest", DoctorRepairKind::kRunCommand,
                                              DoctorConfidence::kHigh, DoctorRisk::kLow, false);
      rebuild.command = fmt::format("zelk tool build {}", relative_display_path(root, tool_dir));
      findings.push_back(finish_doctor_diagnostic(StructureFinding{
          "zelk.tool.manifest.stale", "Tool manifest is stale",
          fmt::format("Tool {} source_hash does not match current source files.", ref), "tool", ref, manifest_relative,
          "/source_hash", EvidenceMembers{{"expected", *current}, {"actual", *probe->source_hash}},
          std::move(rebuild)}));
    }
  }
  auto fixtures = count_fixture_files(tool_dir / "fixtures");
  if (!fixtures) return std::unexpected(fixtures.error());
  if (*fixtures == 0) {
    const std::string expected = relative_display_path(root, tool_dir / "fixtures");
    findings.push_back(finish_doctor_diagnostic(
        StructureFinding{"zelk.tool.fixture.missing", "Tool has no deterministic fixture",
                         fmt::format("Tool {} declares a manifest but has no deterministic fixture.", ref), "tool", ref,
                         manifest_relative, std::nullopt,
                         EvidenceMembers{{"fixture_count", uint64_t{0}}, {"expected_location", expected}},
                         structure_repair("add_tool_fixture", DoctorRepairKind::kManual, DoctorConfidence::kMedium,
                                          DoctorRisk::kLow, false)}));
  }
  return {};
}

// The two directory levels form the ref: tools/fs/read is checked as "fs.read".
Check check_tools(const fs::path& root, Findings& findings) {
  return for_each_nested_directory(root / "tools", [&](const DirEntry& group, const DirEntry& tool) {
    return check_tool(root, fmt::format("{}.{}", group.name, tool.name), tool.path, findings);
  });
}

// The parser's or the validator's text when the profile is not a valid
// runner manifest.
std::optional<std::string> profile_error(std::string_view text) {
  // Loading must succeed before validation, which consumes the loaded manifest. An empty result
  // means the profile is valid, so the caller's condition is true on failure.
  auto loaded = parser::load_runner_manifest_yaml(text);
  if (!loaded) return loaded.error().message();
  auto manifest = parser::validate_runner_manifest(std::move(*loaded));
  if (!manifest) return manifest.error().message();
  return std::nullopt;
}

Check check_skills(const fs::path& root, Findings& findings) {
  auto profiles = skill_profile_paths(root);
  if (!profiles) return std::unexpected(profiles.error());
  for (const fs::path& profile : *profiles) {
    auto text = read_required_authoring_text(profile);
    if (!text) return std::unexpected(text.error());
    // A plain text search decides whether there is an execution profile to check. Files without
    // the word are skipped before the parser sees them, so their other errors are not reported
    // here.
    if (text->find("runners:") == std::string::npos) continue;
    const fs::path skill_dir = profile.parent_path();
    const std::string ref = directory_name(skill_dir);
    const std::string relative = relative_display_path(root, profile);
    if (auto error = profile_error(*text)) {
      findings.push_back(finish_doctor_diagnostic(
          StructureFinding{"zelk.skill.profile.invalid", "Skill execution profile is invalid",
                           fmt::format("Skill {} has an invalid execution profile: {}", ref, *error), "skill", ref,
                           relative, "/runners", EvidenceMembers{{"error", *error}},
                           structure_repair("fix_execution_profile", DoctorRepairKind::kManual, DoctorConfidence::kHigh,
                                            DoctorRisk::kLow, true)}));
      // An invalid profile gets this one finding. Its fixtures are not looked at until it parses
      // and validates.
      continue;
    }
    auto fixtures = count_fixture_files(skill_dir / "fixtures");
    if (!fixtures) return std::unexpected(fixtures.error());
    // Inline cases are recognised by both words occurring somewhere in the text, not by their
    // nesting. Either these or a single fixture file is enough to count as coverage.
    const bool inline_cases = text->find("harness:") != std::string::npos && text->find("cases:") != std::string::npos;
    if (*fixtures != 0 || inline_cases) continue;
    findings.push_back(finish_doctor_diagnostic(StructureFinding{
        "zelk.skill.fixture.missing", "Skill has no harness coverage",
        fmt::format("Skill {} declares an execution profile but has no fixtures or inline harness.cases.", ref),
        "skill", ref, relative, "/harness",
        EvidenceMembers{{"fixture_count", uint64_t{0}}, {"harness_case_count", uint64_t{0}}},
        structure_repair("add_inline_harness_case", DoctorRepairKind::kManual, DoctorConfidence::kMedium,
                         DoctorRisk::kLow, false)}));
  }
  return {};
}

}  // namespace

// Walks the tree with its own stack instead of recursion. A directory that cannot be listed ends
// the walk with its error, and the files collected so far are dropped.
std::expected<std::vector<fs::path>, adapters::RuntimeError> collect_source_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    const fs::path next = std::move(pending.back());
    pending.pop_back();
    auto entries = list_directory_sorted(next);
    if (!entries) return std::unexpected(entries.error());
    for (DirEntry& entry : *entries) {
      // The name alone decides, at any depth and before the type is looked at, so build output and
      // installed packages are not descended into.
      if (entry.name == "dist" || entry.name == "node_modules") continue;
      if (entry.is_dir)
        pending.push_back(std::move(entry.path));
      else if (entry.is_file && is_source_name(entry.name))
        files.push_back(std::move(entry.path));
    }
  }
  // The stack visits directories in an order that depends on how they were pushed; sorting makes
  // the result independent of it.
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<DoctorReport, adapters::RuntimeError> collect_doctor_diagnostics(const fs::path& root) {
  const fs::path base = receipt::normalize_display_path(root.native());
  Findings findings;
  // The first error returns at once and discards the findings of the earlier checks, so a caller
  // gets a full report or none.
  for (auto check : {check_file_budgets, check_reach_ins, check_tools, check_skills}) {
    if (auto checked = check(base, findings); !checked) return std::unexpected(checked.error());
  }
  // For one manifest.json, "zelk.tool.fixture.missing" comes before "zelk.tool.manifest.stale"
  // although it was found later. Findings equal in path and id, such as two forbidden imports in
  // one file, keep the order in which they were found because the sort is stable.
  std::stable_sort(findings.begin(), findings.end(), [](const DoctorDiagnostic& a, const DoctorDiagnostic& b) {
    if (a.location.path != b.location.path) return a.location.path < b.location.path;
    return a.id < b.id;
  });
  // Read before the call: the order in which arguments are evaluated is not fixed, so testing for
  // emptiness beside the move could see an emptied list.
  const bool failed = !findings.empty();
  return make_doctor_report(std::move(findings), failed);
}

}  // namespace zelk::workspace
