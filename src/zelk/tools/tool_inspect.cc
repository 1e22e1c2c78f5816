// `tool inspect`: one local tool (found through the tool roots or an explicit
// path, read and validated) or one fixture catalog entry, turned into a
// ToolInspection and written as text or JSON from that record alone.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/skill_source.h"
#include "zelk/tools/fixture_catalog.h"
#include "zelk/tools/raw_manifest.h"
#include "zelk/tools/tool_commands.h"
#include "zelk/tools/tool_lookup.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using base::JsonWriter;

// Built by position in local_inspection and imported_inspection, so a new or moved field must be
// matched in both. An unset optional is left out of the JSON rather than written as null.
struct ToolInspectionInput {
  std::string type;
  bool required = false;
  std::optional<std::string> description;
  std::optional<JsonPayload> default_value;
  std::optional<bool> artifact;
};

// Where an imported tool came from; its members are written in this order.
struct ToolImportedFrom {
  // All of these are strings filled by position in imported_inspection, so reordering them still
  // compiles but puts values under the wrong names.
  std::string source, source_label, source_type, namespace_, external_name, digest;
};

// Whether `catalog` is set is what both writers use to tell an imported tool from a local one. The
// reference, id and tags are filled only together with it.
struct ToolProvenance {
  std::string origin;
  std::optional<ToolImportedFrom> catalog;  // imported tools only
  std::string catalog_ref, tool_id;
  std::vector<std::string> tags;
};

// The one record both writers read, filled by local_inspection or imported_inspection. Inputs sit
// in an ordered map, so they are listed by name and not in the order they were declared.
struct ToolInspection {
  std::string ref;
  std::string name;
  std::optional<std::string> description;
  std::string execution_source_type;
  std::map<std::string, ToolInspectionInput> inputs;
  std::vector<std::string> scopes;
  std::optional<bool> mutating;
  std::optional<RuntimeCommand> runtime;
  std::optional<JsonPayload> risk;
  std::optional<PayloadMap> zelk;  // local tools; imported ones show provenance.catalog
  std::string reference_path;
  std::string skill_directory;
  ToolProvenance provenance;
};

// A JSON value the manifest may hold as null, which means unset here.
std::optional<JsonPayload> set_value(const std::optional<base::JsonValue>& value) {
  // An explicit null and an absent value both come back unset, so the writers need a single test.
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

// Copies a validated manifest into the record. It fails only when the runtime block cannot be read
// as a command, and then nothing of the partly filled record is returned.
CatalogResult<ToolInspection> local_inspection(const std::string& reference, const fs::path& manifest_path,
                                               const parser::ToolManifestDefinition& manifest) {
  ToolInspection out;
  out.ref = reference;
  out.name = manifest.name;
  out.description = manifest.description;
  out.execution_source_type = parser::source_kind_name(manifest.source.type);
  // Stays null when the manifest has no inputs member. It points into manifest.raw, which outlives
  // the loop.
  const base::JsonValue* raw_inputs = manifest.raw.contains("inputs") ? &manifest.raw.at("inputs") : nullptr;
  for (const auto& [name, declaration] : manifest.inputs) {
    ToolInspectionInput input{declaration.type, declaration.required, declaration.description,
                              set_value(declaration.default_value), std::nullopt};
    const base::JsonValue* raw = raw_inputs ? raw_inputs->find(name) : nullptr;
    // The flag is looked up in the raw declaration, and only a boolean counts; with another type,
    // or no such member, it stays unset and is not shown.
    if (const base::JsonValue* artifact = raw ? raw->find("artifact") : nullptr; artifact && artifact->is_bool()) {
      input.artifact = artifact->as_bool();
    }
    out.inputs.emplace(name, std::move(input));
  }
  out.scopes = manifest.scopes;
  out.mutating = manifest.mutating;
  if (auto runtime = set_value(manifest.runtime)) {
    // The runtime is written back to JSON text so that read_runtime_command can apply its own
    // parsing and checks to it. Its failure is reported as an invalid reference.
    auto command = read_runtime_command(base::to_compact_json(*runtime).value_or(""));
    if (!command) return std::unexpected(ToolCatalogError::invalid_reference(command.error().to_string()));
    out.runtime = std::move(*command);
  }
  out.risk = set_value(manifest.risk);
  out.zelk = manifest.zelk;
  out.reference_path = display_path(manifest_path);
  const fs::path directory = manifest_path.parent_path();
  // A bare file name has an empty parent path, which is shown as "." so the field is not blank.
  out.skill_directory = directory.empty() ? "." : display_path(directory);
  out.provenance.origin = "local";
  return out;
}

// Fills the same record from a catalog entry, which has no manifest on disk. Mutating, runtime,
// risk and zelk stay unset, as do the default and artifact of each input.
ToolInspection imported_inspection(const std::string& reference, const FixtureTool& tool,
                                   const fs::path& project_root) {
  ToolInspection out;
  const std::string dotted = tool.dotted_name();
  out.ref = reference;
  out.name = dotted;
  if (tool.description) out.description = std::string(*tool.description);
  out.execution_source_type = "catalog";
  for (const FixtureToolInput& input : tool.inputs) {
    // If an entry names an input twice, the later one replaces the earlier.
    out.inputs.insert_or_assign(
        std::string(input.name),
        ToolInspectionInput{std::string(input.type), input.required,
                            input.description ? std::optional<std::string>(*input.description) : std::nullopt,
                            std::nullopt, std::nullopt});
  }
  // The tool's own dotted name is its single scope.
  out.scopes = {dotted};
  // A marked catalog reference stands where a local tool shows its manifest path, and the project
  // root stands for its directory.
  out.reference_path = "catalog:" + tool.catalog_ref();
  out.skill_directory = display_path(project_root);
  // Doubled braces print as single ones. The digest covers this exact text, so changing member
  // order or spacing changes it, while edits to the entry's description, tags or inputs do not.
  const std::string digest = base::sha256_hex(
      fmt::format(R"({{"source":"{}","namespace":"{}","external_name":"{}","source_type":"{}"}})", tool.catalog_id,
                  tool.namespace_, tool.external_name, tool.source_type));
  // Designated initialisers must follow the declaration order of ToolProvenance, or this does not
  // compile.
  out.provenance = ToolProvenance{
      .origin = "imported",
      .catalog = ToolImportedFrom{std::string(tool.catalog_id), std::string(tool.catalog_label),
                                  std::string(tool.source_type), std::string(tool.namespace_),
                                  std::string(tool.external_name), digest},
      .catalog_ref = tool.catalog_ref(),
      .tool_id = tool.tool_id(),
      .tags = std::vector<std::string>(tool.tags.begin(), tool.tags.end()),
  };
  return out;
}

// Shared by zelk.imported_from and provenance so both list the same members in the same order. The
// digest is left to the caller because only the first of them carries it.
void write_catalog_members(JsonWriter& w, const ToolImportedFrom& from) {
  w.member("source", from.source);
  w.member("source_label", from.source_label);
  w.member("source_type", from.source_type);
  w.member("namespace", from.namespace_);
  w.member("external_name", from.external_name);
}

// Writes the record as one pretty-printed object. Optional members are skipped when unset, while
// inputs and scopes appear even when empty, so a reader can rely on those two. Every begin call
// needs its matching end before finish.
ToolCommandOutcome inspection_json(const ToolInspection& t) {
  JsonWriter w(JsonWriter::Style::kPretty);
  w.begin_object();
  w.member("status", "success");
  w.key("tool").begin_object();
  w.member("ref", t.ref);
  w.member("name", t.name);
  if (t.description) w.member("description", *t.description);
  w.member("execution_source_type", t.execution_source_type);
  w.key("inputs").begin_object();
  for (const auto& [name, input] : t.inputs) {
    w.key(name).begin_object();
    w.member("type", input.type);
    w.member("required", input.required);
    if (input.description) w.member("description", *input.description);
    if (input.default_value) w.member("default", *input.default_value);
    if (input.artifact) w.member("artifact", *input.artifact);
    w.end_object();
  }
  w.end_object();
  w.key("scopes").begin_array();
  for (const std::string& scope : t.scopes) w.string(scope);
  w.end_array();
  if (t.mutating) w.member("mutating", *t.mutating);
  if (t.runtime) {
    w.key("runtime").begin_object();
    w.member("command", t.runtime->command);
    // Empty args, like an empty env below, are left out, unlike the scopes above.
    if (!t.runtime->args.empty()) {
      w.key("args").begin_array();
      for (const std::string& arg : t.runtime->args) w.string(arg);
      w.end_array();
    }
    if (t.runtime->cwd) w.member("cwd", *t.runtime->cwd);
    if (!t.runtime->env.empty()) {
      w.key("env").begin_object();
      for (const auto& [k, v] : t.runtime->env) w.member(k, v);
      w.end_object();
    }
    w.end_object();
  }
  if (t.risk) w.member("risk", *t.risk);
  if (t.provenance.catalog) {
    // Opens two objects in one chain, which the paired end_object calls below close.
    w.key("zelk").begin_object().key("imported_from").begin_object();
    write_catalog_members(w, *t.provenance.catalog);
    w.member("digest", t.provenance.catalog->digest);
    w.end_object().end_object();
  } else if (t.zelk) {
    // A local tool's own zelk block is passed through whole; an imported tool shows its origin
    // under the same key instead.
    w.member("zelk", JsonPayload(*t.zelk));
  }
  w.member("reference_path", t.reference_path);
  w.member("skill_directory", t.skill_directory);
  w.key("provenance").begin_object();
  w.member("origin", t.provenance.origin);
  if (t.provenance.catalog) {
    write_catalog_members(w, *t.provenance.catalog);
    w.member("catalog_ref", t.provenance.catalog_ref);
    w.member("tool_id", t.provenance.tool_id);
    w.key("tags").begin_array();
    for (const std::string& tag : t.provenance.tags) w.string(tag);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  w.end_object();
  auto text = w.finish();
  // A writer error becomes a plain failure, so no partial document is printed.
  if (!text) return ToolCommandOutcome::failure(text.error().message());
  return ToolCommandOutcome::output(std::move(*text), 0);
}

// Lays the record out as labelled lines with a blank line before and after. Scopes, summary and
// inputs are left out when there are none, and the catalog lines appear for imported tools only.
// Runtime, risk, mutating and input defaults are shown only by the JSON form.
std::string inspection_text(const ToolInspection& t) {
  const bool imported = t.provenance.catalog.has_value();
  std::string text = fmt::format("\n  {}  {}\n", t.name, imported ? "imported" : "local");
  text += fmt::format("  exec      {}\n", t.execution_source_type);
  text += fmt::format("  path      {}\n", t.reference_path);
  text += fmt::format("  root      {}\n", t.skill_directory);
  if (imported) {
    const ToolImportedFrom& from = *t.provenance.catalog;
    text += fmt::format("  catalog   {}\n", t.provenance.catalog_ref);
    text += fmt::format("  source    {}\n", from.source_label);
    text += fmt::format("  kind      {}\n", from.source_type);
    text += fmt::format("  external  {}\n", from.external_name);
  }
  if (!t.scopes.empty()) text += fmt::format("  scopes    {}\n", fmt::join(t.scopes, ", "));
  if (t.description) text += fmt::format("  summary   {}\n", *t.description);
  if (!t.inputs.empty()) {
    text += "  inputs\n";
    for (const auto& [name, input] : t.inputs) {
      // An input `path` of type string that is required and described as "d" prints as "path:
      // string · required · d"; without a description the line ends after "required".
      text += fmt::format("    {}: {} · {}{}\n", name, input.type, input.required ? "required" : "optional",
                          input.description ? " · " + *input.description : "");
    }
  }
  return text + "\n";
}

}  // namespace

// Looks for a local tool first and turns to the fixture catalog only when none is found. Either
// way one record is filled, and the output format is chosen at the very end, so text and JSON
// describe the same result.
ToolCommandOutcome run_tool_inspect(const std::optional<std::string>& words,
                                    const std::optional<std::string>& source_filter, bool json_output,
                                    const base::Environment& env, const fs::path& cwd) {
  if (!words) return ToolCommandOutcome::usage(std::string(kInspectNeedsReference));
  // The places a graph step in the directory the command runs in (ZELK_CWD,
  // else INIT_CWD, else the process's) reads, its own `tools` first: a run
  // of a skill there has that directory as ZELK_CWD when the user set none.
  const fs::path here = base::base_directory_from_env(env, cwd);
  // A copy, since the caller's environment is const. A ZELK_CWD that is already present is kept.
  base::Environment step_env = env;
  if (!step_env.contains("ZELK_CWD")) step_env.set_added("ZELK_CWD", base::utf8_lossy(here.string()));
  ToolLookupContext context = step_lookup_context(*words, step_env, here, true);
  // Relative settings name places below `cwd`.
  if (context.project_root.is_relative()) context.project_root = cwd / context.project_root;
  const fs::path project_root = context.project_root;
  const bool enabled = fixture_catalog_enabled(env.get("ZELK_ENABLE_FIXTURE_TOOL_CATALOG"));
  // The filter and the switch must be in the context before the lookup below, which takes nothing
  // else.
  context.source_filter = source_filter;
  context.fixture_catalog_enabled = enabled;
  std::optional<ToolInspection> inspection;
  auto found = load_tool_manifest(context);
  if (found) {
    auto manifest = read_tool_manifest(*found);
    // A manifest that is found but cannot be read ends the command here; the catalog is not tried
    // in its place.
    if (!manifest) return ToolCommandOutcome::catalog_error(manifest.error());
    auto local = local_inspection(*words, *found, *manifest);
    if (!local) return ToolCommandOutcome::catalog_error(local.error());
    inspection = std::move(*local);
  } else if (found.error().kind != ToolCatalogError::Kind::kNotFound) {
    // Only "not found" may go on to the catalog. Any other lookup error is reported as it is, so
    // that a fixture entry cannot hide it.
    return ToolCommandOutcome::catalog_error(found.error());
  } else if (fixture_catalog_consulted(enabled, source_filter)) {
    if (auto tool = find_fixture_tool(*words)) {
      // Shown as the lookup would stand on it.
      const fs::path shown_root =
          // path access: the project directory the user runs zelk tool inspect in, shown where it lies
          base::real_directory_path(project_root, {}).value_or(base::normalize_path_lexically(project_root));
      inspection = imported_inspection(*words, *tool, shown_root);
    }
  }
  // Reached without a record only after a failed lookup, since the success branch either fills it
  // or returns; error() is therefore valid here. The user sees the lookup's own not-found error
  // even when the catalog was searched too.
  if (!inspection) return ToolCommandOutcome::catalog_error(found.error());
  if (json_output) return inspection_json(*inspection);
  return ToolCommandOutcome::output(inspection_text(*inspection), 0);
}

}  // namespace zelk::tools
