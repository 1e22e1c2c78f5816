// The tool fixture lane of `zelk dev`.
#include <fmt/format.h>
#include <sys/wait.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/harness/dev_lanes.h"
#include "zelk/kernel/env_names.h"
#include "zelk/parser/dev_fixtures.h"
#include "zelk/process/capture.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using base::JsonContent;
using base::JsonValue;

// 16 << 20 is 16,777,216 bytes, the limit given to the manifest read.
constexpr size_t kMaxManifestBytes = 16u << 20;

// What a manifest's `source` or `runtime` says about starting the tool. An absent `command` stays
// nullopt, whereas absent and empty `args` look the same, which the fallback in
// run_tool_fixture_lane treats alike.
struct ToolCommand {
  std::optional<std::string> command;
  std::vector<std::string> args;
};

// One member of a manifest object, refusing a second one of the same name.
std::expected<const JsonContent*, std::string> single_member(const JsonContent& object, std::string_view name) {
  // Yields nullptr for a missing member, which is not an error. The pointer leads into `object`,
  // so it is valid only while the manifest lives. The loop goes on after a match, because a
  // duplicate may come last.
  const JsonContent* found = nullptr;
  for (const auto& [key, value] : object.as_object()) {
    if (key != name) continue;
    if (found != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", name));
    found = &value;
  }
  return found;
}

std::expected<std::optional<ToolCommand>, std::string> read_tool_command(const JsonContent& manifest,
                                                                        std::string_view name) {
  auto member = single_member(manifest, name);
  if (!member) return std::unexpected(member.error());
  // A missing member and an explicit null both mean that nothing is declared. This leniency ends
  // here: inside the object a null `command` or `args` is a type error.
  if (*member == nullptr || (*member)->is_null()) return std::optional<ToolCommand>();
  const JsonContent& object = **member;
  if (!object.is_object()) return std::unexpected(base::content_invalid_type(object, "struct RawToolCommand").message);
  ToolCommand out;
  auto command = single_member(object, "command");
  if (!command) return std::unexpected(command.error());
  if (*command != nullptr) {
    if (!(*command)->is_string()) return std::unexpected(base::content_invalid_type(**command, "a string").message);
    out.command = (*command)->as_string();
  }
  auto args = single_member(object, "args");
  if (!args) return std::unexpected(args.error());
  if (*args != nullptr) {
    if (!(*args)->is_array()) return std::unexpected(base::content_invalid_type(**args, "a sequence").message);
    for (const JsonContent& arg : (*args)->as_array()) {
      // One argument that is not a string refuses the whole manifest; numbers are not converted.
      if (!arg.is_string()) return std::unexpected(base::content_invalid_type(arg, "a string").message);
      out.args.push_back(arg.as_string());
    }
  }
  return std::optional<ToolCommand>(std::move(out));
}

std::string compact_or_null(const JsonValue& value) { return base::to_compact_json(value).value_or("null"); }

// Decodes with replacement of invalid bytes, trims, then tries JSON: `{"a":1}` with a newline
// becomes an object, `ok` stays a string, and blank output becomes the empty string without a
// parse attempt.
JsonValue output_value(const std::string& stdout_bytes) {
  const std::string text(base::trim_unicode(base::utf8_lossy(stdout_bytes)));
  if (text.empty()) return JsonValue(std::string());
  auto parsed = base::deserialize_json_value(text);
  return parsed ? std::move(*parsed) : JsonValue(text);
}

}  // namespace

std::expected<DevFixtureResult, DevError> run_tool_fixture_lane(const fs::path& workspace_dir,
                                                                const DevFixtureSummary& summary,
                                                                const DevContext& context) {
  // Taken before the lookup, so the time handed to each result also covers finding the manifest
  // and preparing the workspace.
  const DevClock::time_point start = DevClock::now();
  auto ref_member = summary.target.find("ref");
  // Faults of the fixture itself give a failed result and let the command go on; an unreadable or
  // malformed manifest, a workspace that cannot be prepared and a failed spawn give a DevError,
  // which ends it.
  if (ref_member == summary.target.end() || !ref_member->second.is_string()) {
    JsonValue actual = ref_member == summary.target.end() ? JsonValue() : ref_member->second;
    return make_failed_fixture_result(
        summary, start, {exact_mismatch("target.ref", "existing tool", actual, "Tool reference is required.")});
  }
  const std::string& ref = ref_member->second.as_string();
  const std::optional<fs::path> found = parser::dev_tool_manifest_path(workspace_dir, ref);
  // The same read settings serve the existence check and the read, so both apply one rule to the
  // file.
  constexpr base::DefinitionRead kManifest{base::Naming::kLookedFor, base::Trust::kFile, "definition"};
  if (!found || !base::stat_definition(*found, kManifest)) {
    return make_failed_fixture_result(summary, start,
                                      {exact_mismatch("target.ref", "existing tool", ref,
                                                      fmt::format("Tool {} was not found.", ref))});
  }
  const fs::path& manifest_path = *found;
  auto manifest_text = base::read_definition(manifest_path, kMaxManifestBytes, kManifest);
  if (!manifest_text) return std::unexpected(DevError::io(base::path_text(manifest_path), manifest_text.error()));
  auto manifest = base::parse_json_content(*manifest_text);
  if (!manifest) return std::unexpected(DevError::json(base::path_text(manifest_path), manifest.error().to_string()));
  if (!manifest->is_object()) {
    return std::unexpected(DevError::json(base::path_text(manifest_path),
                                          base::content_invalid_type(*manifest, "struct RawToolManifest").message));
  }
  // `source` and `runtime` are both checked before either is used, so a malformed `runtime` is an
  // error even where `source` supplies the command and the arguments.
  auto source = read_tool_command(*manifest, "source");
  if (!source) return std::unexpected(DevError::json(base::path_text(manifest_path), source.error()));
  auto runtime = read_tool_command(*manifest, "runtime");
  if (!runtime) return std::unexpected(DevError::json(base::path_text(manifest_path), runtime.error()));

  // A fixture may not set what the operator owns; nothing runs then.
  const JsonValue* env = fixture_member(summary, "env");
  if (env != nullptr && env->is_object()) {
    // Looks through all names before the workspace is prepared, so one forbidden variable stops
    // the fixture before any repository is set up or tool started.
    for (const auto& [name, value] : env->as_object()) {
      if (kernel::is_operator_only_env_name(name)) {
        return make_failed_fixture_result(
            summary, start,
            {exact_mismatch(fmt::format("env.{}", name), "variable the fixture may set", name,
                            fmt::format("harness fixture env cannot set operator variable {}", name))});
      }
    }
  }

  const DevProcessSettings& settings = context.process;
  // `workspace` has to stay in scope until the tool has ended: its root is the tool's working
  // directory and its variables fill the placeholders.
  auto workspace = prepare_fixture_repository(workspace_dir, summary.path, summary.document, settings);
  if (!workspace) return std::unexpected(workspace.error());
  const bool has_root = !workspace->root.empty();
  // After this return a repo-integration fixture surely has a root, which repo_root below depends
  // on.
  if (summary.lane == "repo-integration" && !has_root) {
    return make_failed_fixture_result(summary, start,
                                      {exact_mismatch("repo", "repo or workspace fixture", "missing",
                                                      "repo-integration fixtures must declare repo or workspace "
                                                      "contents.")});
  }
  // With a root of its own a fixture runs there, but only the repo-integration lane also reports
  // that root as ZELK_REPO_ROOT; other lanes report workspace_dir.
  const fs::path cwd = has_root ? workspace->root.path() : workspace_dir;
  const fs::path repo_root = summary.lane == "repo-integration" ? workspace->root.path() : workspace_dir;

  process::ProcessSpawnRequest request;
  // Program and arguments fall back separately, each from source to runtime to a default. A source
  // with only command `python3` and a runtime with only args [`a.py`] run `python3 a.py`; with
  // neither declared, `node ./run.mjs` runs.
  request.program = "node";
  if (source->value_or(ToolCommand{}).command) {
    request.program = *(*source)->command;
  } else if (runtime->value_or(ToolCommand{}).command) {
    request.program = *(*runtime)->command;
  }
  // An empty list counts as undeclared, so `args: []` in source does not suppress those of runtime
  // or the default.
  if (*source && !(*source)->args.empty()) {
    request.args = (*source)->args;
  } else if (*runtime && !(*runtime)->args.empty()) {
    request.args = (*runtime)->args;
  } else {
    request.args = {"./run.mjs"};
  }

  // Later assignments win: first the settings' environment, then the fixture's variables, then the
  // lane's own ZELK_ values.
  request.env = settings.env.vars();
  if (env != nullptr && env->is_object()) {
    for (const auto& [name, value] : env->as_object()) {
      // Non-string values are turned into compact JSON first and have placeholders replaced in
      // that text, so true arrives as `true`.
      std::string text = value.is_string() ? value.as_string() : compact_or_null(value);
      request.env[name] = substitute_fixture_placeholders(std::move(text), workspace->variables);
    }
  }
  const JsonValue* inputs = fixture_member(summary, "inputs");
  // Inputs that are missing or not an object become {}, so the tool can count on finding a JSON
  // object in ZELK_INPUTS_JSON.
  const JsonValue substituted =
      substitute_json_placeholders(inputs && inputs->is_object() ? *inputs : JsonValue(base::JsonObject{}),
                                   workspace->variables);
  auto inputs_json = base::to_compact_json(substituted);
  // There is no file to blame here, so the variable's name takes the place of the path in the
  // error.
  if (!inputs_json) return std::unexpected(DevError::json("ZELK_INPUTS_JSON", inputs_json.error().message()));
  request.env["ZELK_INPUTS_JSON"] = std::move(*inputs_json);
  request.env["ZELK_CWD"] = base::path_text(cwd);
  request.env["ZELK_REPO_ROOT"] = base::path_text(repo_root);
  if (has_root) request.env["ZELK_FIXTURE_ROOT"] = base::path_text(workspace->root.path());
  request.cwd = cwd.string();
  request.timeout = settings.timeout;
  request.capture_limit = settings.output_limit;
  // Past the limit the fixture has failed whatever the tool does next.
  request.stop_at_capture_limit = true;
  request.label = "tool fixture";
  request.resource_limits = false;
  // Copied because `request` is moved into the spawn call, while the error below still needs the
  // program's name.
  const std::string program = request.program;

  auto ran = process::spawn_and_capture_process(std::move(request));
  if (!ran) {
    return std::unexpected(DevError::spawn(program, fmt::format("Os {{ message: \"{}\" }}", ran.error().message())));
  }
  // Checked before the exit status and the output, since a run cut short has neither a meaningful
  // status nor complete output to compare.
  if (ran->timed_out || ran->stdout_stream.exceeded || ran->stderr_stream.exceeded) {
    // The cast drops fractions, so a timeout of 1500 ms would be reported as 1s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count();
    // Output past the limit is the first fault: the run stopped there.
    const bool overflow = ran->stdout_stream.exceeded || ran->stderr_stream.exceeded;
    const std::string message = overflow ? fmt::format("Tool output exceeded {} bytes.", settings.output_limit)
                                         : fmt::format("Tool process timed out after {}s.", seconds);
    return make_failed_fixture_result(
        summary, start, {exact_mismatch("process", "bounded tool process", overflow ? "overflow" : "timeout", message)});
  }
  // A tool ended by a signal has no exit status; it is given 1 and so counts as failed.
  const int exit_code = WIFEXITED(ran->wait_status) ? WEXITSTATUS(ran->wait_status) : 1;
  // Only standard output is compared with `expect`; standard error matters in this function solely
  // for the size limit.
  const JsonValue output = output_value(ran->stdout_stream.bytes);
  // A nonzero exit is passed on as a fact for the check to judge against `expect`, not turned into
  // a failed result here.
  auto assertions = check_fixture_output(fixture_member(summary, "expect"), exit_code != 0, output);
  return finished_fixture_result(summary, start, std::move(assertions), output);
}

}  // namespace zelk::harness
