// The skill and graph fixture lane of `zelk dev`.
#include <fcntl.h>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/harness/dev_lanes.h"
#include "zelk/harness/harness_case.h"
#include "zelk/receipt/receipt_names.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/graph_loop.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;

// 16 << 20 is 16,777,216 bytes, the most that is read back from the lane's own fixture document.
constexpr size_t kMaxLaneFixtureBytes = 16u << 20;

// The harness fixture document the lane hands to the case builder.
JsonObject harness_document(const DevFixtureSummary& summary, const std::string& kind, const fs::path& target,
                            const FixtureWorkspace& workspace, const fs::path& run_dir, const fs::path& repo_root) {
  // Carries over caller, env and inputs only when they are objects; another type is dropped or,
  // for inputs, replaced by an empty object. The fixture's `expect` is left out on purpose of this
  // document, because run_dev_fixture_lane compares it with the output itself.
  JsonObject document;
  if (const JsonValue* caller = fixture_member(summary, "caller"); caller && caller->is_object()) {
    document["caller"] = *caller;
  }
  JsonObject env;
  if (const JsonValue* declared = fixture_member(summary, "env"); declared && declared->is_object()) {
    for (const auto& [name, value] : declared->as_object()) {
      const JsonValue substituted = substitute_json_placeholders(value, workspace.variables);
      // Environment values must be text, so a string is used as it stands and anything else as
      // compact JSON: 3 becomes "3" and [1, 2] becomes "[1,2]".
      env[name] = substituted.is_string() ? substituted.as_string()
                                          : base::to_compact_json(substituted).value_or("null");
    }
  }
  // Assigned after the declared variables, so a fixture that names ZELK_CWD or ZELK_REPO_ROOT does
  // not override the lane's values.
  env["ZELK_CWD"] = base::path_text(run_dir);
  env["ZELK_REPO_ROOT"] = base::path_text(repo_root);
  if (!workspace.root.empty()) env["ZELK_FIXTURE_ROOT"] = base::path_text(workspace.root.path());
  document["env"] = std::move(env);
  const JsonValue* inputs = fixture_member(summary, "inputs");
  document["inputs"] =
      substitute_json_placeholders(inputs && inputs->is_object() ? *inputs : JsonValue(JsonObject{}), workspace.variables);
  document["kind"] = kind;
  document["name"] = summary.name;
  document["target"] = base::path_text(target);
  return document;
}

JsonValue run_output_value(const HarnessRunResult& ran) {
  // Output text wins when the run has it: " 42\n" becomes the number 42, "done" stays a string,
  // and blank text becomes the empty string. A run without output text is described by the summary
  // built below from its receipts, so `expect` always has a value to be compared with.
  if (ran.output_text) {
    const std::string text(base::trim_unicode(*ran.output_text));
    if (text.empty()) return JsonValue(std::string());
    auto parsed = base::deserialize_json_value(text);
    return parsed ? std::move(*parsed) : JsonValue(text);
  }
  base::JsonArray step_ids;
  for (const auto& step : ran.step_receipts) step_ids.emplace_back(step.id.str());
  JsonObject summary;
  summary["disposition"] = std::string(base::enum_name(ran.receipt.seal.disposition));
  summary["harness_id"] = runner::receipt_harness_id(ran.receipt);
  summary["receipt_id"] = ran.receipt.id.str();
  summary["status"] = std::string(harness_expected_status_name(ran.status));
  // Counts the same receipts whose ids are listed below, so the two members agree.
  summary["step_count"] = static_cast<uint64_t>(ran.step_receipts.size());
  summary["step_receipt_ids"] = std::move(step_ids);
  return summary;
}

// Reads the written document back, beneath the scratch directory, and runs
// it as `zelk harness` would, with local-development signatures. The run
// keeps `users_fixture`, the file the user wrote, as a harness run keeps its
// fixture: the scratch copy is the lane's own.
std::expected<HarnessRunResult, HarnessError> run_lane_case(const ScratchDirectory& scratch, const fs::path& fixture_file,
                                                            const fs::path& users_fixture, const fs::path& target,
                                                            const DevContext& context) {
  // Opens by bare file name relative to the held directory descriptor, so renaming or replacing
  // the directory's path does not redirect the read; O_NOFOLLOW makes the open fail if the name
  // itself is a symbolic link.
  const base::OwnedFd file(
      ::openat(scratch.fd(), fixture_file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto text = file.valid() ? base::read_open_regular_file(file.get(), kMaxLaneFixtureBytes)
                           : std::expected<std::string, std::error_code>(std::unexpected(base::last_error()));
  if (!text) {
    // Converts implicitly to a HarnessError of kind kFixture, whose message then names the scratch
    // file and the system error.
    return std::unexpected(HarnessFixtureError{HarnessFixtureError::Kind::kRead, base::path_text(fixture_file),
                                               base::os_error_text(text.error())});
  }
  auto harness_case = build_harness_case(*text);
  if (!harness_case) return std::unexpected(harness_case.error());
  HarnessRunContext run;
  run.env = context.process_env;
  // Signing variables are removed before the environment is copied to command_env; with the two
  // steps swapped, the commands would still receive them.
  receipt::strip_receipt_signing_env(run.env);
  run.command_env = run.env;
  run.effect_families = context.effect_families;
  run.fixture_file = users_fixture;
  auto ran = run_harness_case(*harness_case, target, run);
  if (!ran) return std::unexpected(ran.error());
  // Repackages the result for the checker, which gets the same signing settings as the run through
  // `run.signing`.
  const HarnessCaseRun checked_run{ran->receipt, ran->step_receipts, ran->status, std::nullopt, {}, std::nullopt};
  if (auto checked = check_harness_expectations(checked_run, ExpectationCheckContext{&run.signing, false, {}});
      !checked) {
    return std::unexpected(checked.error());
  }
  return ran;
}

}  // namespace

std::expected<DevFixtureResult, DevError> run_dev_fixture_lane(const fs::path& workspace_dir,
                                                               const DevFixtureSummary& summary,
                                                               const std::string& kind, const fs::path& target,
                                                               const FixtureWorkspace& workspace,
                                                               DevClock::time_point start, const DevContext& context) {
  const bool has_root = !workspace.root.empty();
  // Besides reporting the fault, this return guarantees that workspace.root is set wherever the
  // lane is repo-integration, which the choice of repo_root below relies on.
  if (summary.lane == "repo-integration" && !has_root) {
    return make_failed_fixture_result(summary, start,
                                      {exact_mismatch("repo", "repo or workspace fixture", "missing",
                                                      "repo-integration fixtures must declare repo or workspace "
                                                      "contents.")});
  }
  // The two directories can differ: a fixture of another lane that has its own root runs inside
  // that root, while its repository root stays workspace_dir.
  const fs::path run_dir = has_root ? workspace.root.path() : workspace_dir;
  const fs::path repo_root = summary.lane == "repo-integration" ? workspace.root.path() : workspace_dir;
  const JsonObject document = harness_document(summary, kind, target, workspace, run_dir, repo_root);

  // `scratch` must stay in scope until the run is over, because the document is written and read
  // back through its descriptor.
  auto scratch = make_scratch_directory(context.process_env, "zelk-dev-harness-");
  if (!scratch) return std::unexpected(scratch.error());
  const fs::path fixture_file = scratch->path() / "fixture.yaml";
  // The document is written as JSON although the file is named .yaml; JSON's objects and arrays
  // are also YAML flow syntax, so the harness reader can take it.
  auto text = base::to_pretty_json(JsonValue(document));
  if (!text) return std::unexpected(DevError::json(base::path_text(fixture_file), text.error().message()));
  // The name must equal the last part of fixture_file, since run_lane_case opens the file by that
  // part.
  if (auto written = base::create_private_file_at(scratch->fd(), "fixture.yaml", *text); !written) {
    return std::unexpected(DevError::io(base::path_text(fixture_file), written.error()));
  }

  auto ran = run_lane_case(*scratch, fixture_file, summary.path, target, context);
  // A case that cannot be built, run or checked fails this fixture alone; only trouble with the
  // scratch directory, the JSON text or the file ends the command with a DevError.
  if (!ran) {
    return make_failed_fixture_result(summary, start,
                                      {exact_mismatch("target.ref", "native harness replay", ran.error().message(),
                                                      "Native skill or graph dev fixture execution failed.")});
  }
  const JsonValue output = run_output_value(*ran);
  // Any status other than kSealed is handed over as a failed run, the counterpart of a nonzero
  // exit code in the tool lane.
  auto assertions =
      check_fixture_output(fixture_member(summary, "expect"), ran->status != HarnessExpectedStatus::kSealed, output);
  return finished_fixture_result(summary, start, std::move(assertions), output);
}

}  // namespace zelk::harness
