/*
 * Turns a tool reference into a finished run: the reference is looked up to a manifest file, the
 * manifest is read, and a request built from it and the call goes to the CLI or HTTP adapter.
 * Catalog steps and managed agents both fill a ToolCall and meet in resolve_and_run_tool. Its
 * result has three outcomes: an output, which may itself report failure, an empty optional when no
 * tool answers the reference, or a runtime error. A catalog step turns the empty case into a
 * failed output, while the agent path hands it back to its caller.
 */
#include "zelk/tools/tool_run.h"

#include <fmt/format.h>

#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/adapters/http_adapter.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/tools/tool_lookup.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;
using adapters::SkillOutput;

using ToolRunResult = std::expected<std::optional<SkillOutput>, RuntimeError>;

// A failed output made here rather than by a tool.
SkillOutput catalog_failure(std::string message, std::chrono::steady_clock::time_point started) {
  SkillOutput out;
  out.status = adapters::SkillOutputStatus::kFailure;
  out.stderr_text = std::move(message);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A negative count cast to uint64_t would become a huge duration, so it is held at 0. Partial
  // milliseconds are dropped: 1999 microseconds gives 1.
  out.duration_ms =
      elapsed.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

// The entries of `values` whose names the tool declares; the rest never reach it.
base::JsonObject declared_only(const base::JsonObject& values, const parser::InputDeclarations& declared) {
  base::JsonObject out;
  for (const auto& [name, value] : values) {
    if (declared.contains(name)) out.emplace(name, value);
  }
  return out;
}

// The artifact contract over a JSON object on stdout: `wrap_as` wraps the
// whole object under its name, then each `named_emits` key present is
// wrapped as {"data": value}. Any other stdout is left as the tool wrote it.
std::expected<void, RuntimeError> apply_artifact_contract(const parser::ArtifactContract& contract,
                                                          SkillOutput& output) {
  auto document = base::deserialize_json_value(output.stdout_text);
  if (!document || !document->is_object()) return {};
  base::JsonObject& object = document->as_object();
  bool changed = false;
  // An object that already has the key is not wrapped again. With `wrap_as` "report", {"a":1}
  // becomes {"a":1,"report":{"data":{"a":1}}}; the copy is taken before the key is added, so it
  // does not contain itself.
  if (contract.wrap_as && !object.contains(*contract.wrap_as)) {
    base::JsonObject wrapped{{"data", base::JsonValue(object)}};
    object.emplace(*contract.wrap_as, std::move(wrapped));
    changed = true;
  }
  if (contract.named_emits) {
    // This runs after `wrap_as`, so the copy under that name keeps the bare values: emitting "a"
    // in the example above gives {"a":{"data":1},"report":{"data":{"a":1}}}.
    for (const auto& [key, ignored] : *contract.named_emits) {
      auto it = object.find(key);
      if (it == object.end()) continue;
      it->second = base::JsonObject{{"data", std::move(it->second)}};
      changed = true;
    }
  }
  // Without a wrap the text is not serialized again, which keeps the tool's own spacing.
  if (!changed) return {};
  auto text = base::to_compact_json(*document);
  if (!text) return std::unexpected(RuntimeError::json("serializing catalog artifact wrappers", text.error().message()));
  output.stdout_text = std::move(*text);
  return {};
}

}  // namespace

ToolRunResult resolve_and_run_tool(const ToolCall& call, std::chrono::steady_clock::time_point started) {
  auto found = load_tool_manifest(
      step_lookup_context(call.reference, call.run_environment, call.skill_directory, call.allow_explicit_paths));
  if (!found) {
    const ToolCatalogError& error = found.error();
    // A reference without a namespace, such as "read", counts as no tool found rather than as an
    // error. The test relies on the message text, so rewording that message in the lookup would
    // turn these references into errors.
    if (error.kind == ToolCatalogError::Kind::kNotFound ||
        (error.kind == ToolCatalogError::Kind::kInvalidReference &&
         error.message().find("must include a namespace") != std::string::npos)) {
      return std::nullopt;
    }
    return std::unexpected(RuntimeError::skill_failed(call.skill_name, error.message()));
  }
  auto manifest = read_tool_manifest(*found);
  if (!manifest) return std::unexpected(RuntimeError::skill_failed(call.skill_name, manifest.error().message()));

  adapters::AdapterRequest request;
  request.source = manifest->source;
  request.name = manifest->name;
  // The tool's own directory: its working-directory policy and relative paths are the tool's.
  const bool has_parent = !found->empty() && *found != found->root_path();
  // An empty path or a bare root has no parent to use, so the calling skill's directory stands in.
  request.skill_dir = has_parent ? found->parent_path() : call.skill_directory;
  request.inputs = declared_only(call.inputs, manifest->inputs);
  // The overlay passes the same filter as the inputs; otherwise an undeclared name could still
  // reach the tool this way.
  request.input_overlay = declared_only(call.resolved_inputs, manifest->inputs);
  request.env = call.run_environment;
  // Stripping works on the request's copy, so the caller's environment is unchanged. The command
  // environment is a separate map and needs its own pass.
  receipt::strip_receipt_signing_env(request.env);
  request.command_env = call.command_environment;
  receipt::strip_receipt_signing_env(request.command_env);
  // The manifest just read is a definition the tool's own command may not change.
  request.protected_paths = call.protected_paths;
  process::merge_protected_paths(request.protected_paths, process::ProtectedPaths{{}, {*found}, {}});

  // The empty output is only a starting value: each case below either replaces it or returns.
  std::expected<SkillOutput, RuntimeError> output = SkillOutput{};
  switch (manifest->source.type) {
    case parser::SourceKind::kCliTool:
      output = adapters::run_cli_tool(std::move(request));
      break;
    case parser::SourceKind::kHttp:
      // Only the HTTP case passes the credential on; a CLI tool's request leaves the field unset.
      request.credential = call.credential_delivery;
      output = adapters::run_http_adapter(std::move(request));
      break;
    default:
      return catalog_failure(
          fmt::format("Resolved catalog tool '{}' uses the {} adapter, which this runtime does not run itself.",
                      manifest->name, parser::source_kind_name(manifest->source.type)),
          started);
  }
  if (!output) return std::unexpected(std::move(output.error()));
  if (manifest->artifacts) {
    // The contract is applied whatever status the output carries, so a failed run that printed a
    // JSON object is wrapped too.
    if (auto applied = apply_artifact_contract(*manifest->artifacts, *output); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return std::move(*output);
}

// Trims the reference and allows explicit paths as run_catalog_tool does, so both look up the same
// way. The manifest is not read, and every lookup error, not just a missing tool, comes back as an
// empty optional.
std::optional<fs::path> find_tool_manifest(const std::string& reference, const base::Environment& run_environment,
                                           const fs::path& skill_directory) {
  auto found = load_tool_manifest(step_lookup_context(std::string(base::trim_unicode(reference)), run_environment,
                                                      skill_directory, true));
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::expected<SkillOutput, RuntimeError> run_catalog_tool(adapters::AdapterRequest request) {
  const auto started = std::chrono::steady_clock::now();
  if (request.source.type != parser::SourceKind::kCatalog) {
    return std::unexpected(RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(request.source.type))));
  }
  // A missing reference and one of only whitespace both end up empty here.
  const std::string reference(base::trim_unicode(request.source.catalog_ref.value_or("")));
  if (reference.empty()) return catalog_failure("Catalog source requires source.catalog_ref metadata.", started);

  ToolCall call;
  call.reference = reference;
  call.inputs = std::move(request.inputs);
  call.resolved_inputs = std::move(request.input_overlay);
  call.run_environment = std::move(request.env);
  call.command_environment = std::move(request.command_env);
  call.protected_paths = std::move(request.protected_paths);
  call.skill_directory = std::move(request.skill_dir);
  call.credential_delivery = std::move(request.credential);
  call.skill_name = std::move(request.name);
  call.allow_explicit_paths = true;
  auto ran = resolve_and_run_tool(call, started);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // The outer result was checked above; this tests the optional inside it, which is empty when no
  // tool answered.
  if (!*ran) {
    return catalog_failure(fmt::format("Imported tool '{}' was not found in configured tool catalogs.", reference),
                           started);
  }
  return std::move(**ran);
}

std::expected<SkillOutput, RuntimeError> invoke_catalog_adapter(adapters::AdapterRequest request) {
  return run_catalog_tool(std::move(request));
}

ToolRunResult run_managed_agent_tool(const std::string& reference, const base::JsonObject& inputs,
                                     const adapters::ManagedAgentContext& context) {
  ToolCall call;
  call.reference = reference;
  call.inputs = inputs;
  // The same values serve as inputs and overlay, since an agent call has no separate resolved set.
  // `allow_explicit_paths` keeps its default, unlike in run_catalog_tool.
  call.resolved_inputs = inputs;
  call.run_environment = context.environment;
  call.command_environment = context.command_environment;
  call.protected_paths = context.protected_paths;
  call.skill_directory = context.skill_directory;
  call.credential_delivery = context.credentials;
  // Lookup and manifest errors are reported under this name, so they carry the tool's reference.
  call.skill_name = reference;
  return resolve_and_run_tool(call, std::chrono::steady_clock::now());
}

}  // namespace zelk::tools
