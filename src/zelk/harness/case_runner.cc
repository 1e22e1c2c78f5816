/*
 * Runs the harness cases a skill declares and condenses their outcomes into one summary. For each
 * case, run_harness_cases builds a run request from the shared environment and the case's own
 * inputs, variables and answers, hands it to the run driver, and compares the outcome from
 * actual_run_status with the expected one. Problems with a single case become lines in the
 * summary's failures, while problems with the package or working directory end the call with an
 * error. inline_summary_json then renders the summary.
 */
#include "zelk/harness/case_runner.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/kernel/env_names.h"
#include "zelk/runner/run_driver.h"

namespace zelk::harness {
namespace {

using base::JsonValue;

// The map is ordered, so with several such variables the one first by name is reported.
std::optional<std::string> operator_variable_in(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (kernel::is_operator_only_env_name(name)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string actual_run_status(const JsonValue& document) {
  if (!document.is_object()) return "sealed";
  // This is checked before the closure, so a run still waiting for an agent is reported as such
  // whatever disposition the document carries.
  if (const JsonValue* status = document.find("status"); status && status->is_string() &&
                                                         status->as_string() == "needs_agent") {
    return "needs_agent";
  }
  const JsonValue* closure = document.find("closure");
  const JsonValue* disposition = closure && closure->is_object() ? closure->find("disposition") : nullptr;
  if (disposition == nullptr || !disposition->is_string()) return "sealed";
  const std::string& d = disposition->as_string();
  if (d == "failed" || d == "killed" || d == "declined" || d == "timed_out" || d == "superseded") return "failure";
  if (d == "blocked") return "policy_denied";
  if (d == "deferred") return "needs_agent";
  // Any other disposition counts as sealed, as does a missing closure.
  return "sealed";
}

std::expected<HarnessCaseSummary, adapters::SkillRunError> run_harness_cases(
    const runner::EffectFamilyRegistry& effect_families, const HarnessRunRequest& request) {
  auto skill_dir = runner::resolve_skill_path(request.skill_path);
  if (!skill_dir) return std::unexpected(skill_dir.error());
  auto manifest = runner::load_skill_run_profile(*skill_dir);
  if (!manifest) return std::unexpected(adapters::SkillRunError(manifest.error()));
  HarnessCaseSummary summary;
  if (!manifest->harness_cases || manifest->harness_cases->empty()) {
    summary.status = "not_declared";
    return summary;
  }
  std::error_code cwd_error;
  const std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  if (cwd_error) {
    return std::unexpected(adapters::SkillRunError(
        adapters::RuntimeError::io("resolving cwd for inline harness", cwd_error.message())));
  }
  // Taken once, so every case starts from the same variables and one case's additions do not reach
  // the next.
  const base::Environment base_env = request.env ? *request.env : base::Environment::snapshot();

  for (const parser::HarnessCase& harness_case : *manifest->harness_cases) {
    summary.case_names.push_back(harness_case.name);
    auto fail = [&](const std::string& text) { summary.failures.push_back(fmt::format("{}: {}", harness_case.name, text)); };
    auto selected = runner::select_profile_runner(*manifest, harness_case.runner);
    if (!selected) {
      fail(adapters::format_run_error(selected.error()));
      continue;
    }
    // This has to come before the case's variables are laid over the base environment, where they
    // replace values of the same name.
    if (auto reserved = operator_variable_in(harness_case.env)) {
      fail(fmt::format("harness fixture env cannot set operator variable {}", *reserved));
      continue;
    }
    runner::SkillRunRequest run;
    run.skill_path = request.skill_path;
    run.cwd = cwd;
    run.receipt_dir = request.receipt_dir;
    run.inputs = harness_case.inputs.value_or(base::JsonObject{});
    run.env = base_env;
    for (const auto& [name, value] : harness_case.env) run.env.set(name, value);

    runner::SkillRunOptions options;
    options.runner = harness_case.runner;
    options.effect_families = &effect_families;
    options.harness_case = true;
    base::JsonObject answers = harness_case.answers.value_or(base::JsonObject{});
    // try_emplace keeps an answer already given: answers {g1: false} with approvals {g1: true, g2:
    // true} yield g1 false and g2 true.
    for (const auto& [gate, approved] : harness_case.approvals) answers.try_emplace(gate, approved);
    if (!answers.empty()) options.answers = std::move(answers);

    auto result = runner::run_skill(run, options);
    // Counted before the result is checked, so a graph case whose run fails is included; one
    // refused before its run is not.
    if (selected->second->source.type == parser::SourceKind::kGraph) ++summary.graph_case_count;
    if (!result) {
      fail(adapters::format_run_error(result.error()));
      continue;
    }
    // Recorded before the status check, so a run that sealed with an unexpected status still lists
    // its receipt.
    if (const JsonValue* id = result->find("receipt_id"); id && id->is_string()) {
      summary.receipt_ids.push_back(id->as_string());
    }
    // Without an expected status, a case passes as soon as its run returns a document.
    if (harness_case.expect.status) {
      const std::string actual = actual_run_status(*result);
      if (actual != *harness_case.expect.status) {
        fail(fmt::format("expected status {}, got {}", *harness_case.expect.status, actual));
      }
    }
  }
  summary.case_count = summary.case_names.size();
  // A case adds at most one failure, since each earlier one skips to the next case, so this is
  // also the number of failed cases.
  summary.failure_count = summary.failures.size();
  summary.status = summary.failures.empty() ? "passed" : "failed";
  return summary;
}

std::string inline_summary_json(const HarnessCaseSummary& summary) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object();
  w.member("status", summary.status);
  w.key("case_count").unsigned_integer(summary.case_count);
  w.key("assertion_error_count").unsigned_integer(summary.failure_count);
  w.member("assertion_errors", summary.failures);
  w.member("case_names", summary.case_names);
  w.member("receipt_ids", summary.receipt_ids);
  w.key("graph_case_count").unsigned_integer(summary.graph_case_count);
  w.end_object();
  auto text = w.finish();
  // If the writer reports an error, the caller gets an empty string.
  return text ? std::move(*text) : std::string();
}

}  // namespace zelk::harness
