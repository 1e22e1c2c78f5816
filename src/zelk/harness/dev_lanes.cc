/*
 * Runs a workspace's development fixtures and reports on them as JSON or text. run_dev_lanes first
 * asks the doctor, then passes each fixture file to run_one_fixture, which reads it, filters by
 * lane, checks and resolves its target, prepares a repository and hands over to the lane that
 * executes it. Two kinds of trouble are kept apart: a bad target becomes a failed result in the
 * report, while a DevError ends the whole run without one. The result builders further down share
 * one base, so name, lane, target and duration are filled alike.
 */
#include "zelk/harness/dev_lanes.h"

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/harness/fixture_document.h"
#include "zelk/parser/dev_fixtures.h"
#include "zelk/runner/skill_reference.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;

DevFixtureSummary summarise(const fs::path& path, const JsonValue& document) {
  DevFixtureSummary summary;
  summary.path = path;
  const std::string stem = path.stem().string();
  // A file name need not be valid UTF-8, so a neutral name stands in for one that is not. A string
  // `name` in the document replaces either.
  summary.name = base::is_valid_utf8(stem) ? stem : "fixture";
  if (!document.is_object()) {
    // No lane of this name is executed, so run_one_fixture reports such a document as skipped
    // instead of failing on its missing target.
    summary.lane = "unknown";
    return summary;
  }
  summary.document = document.as_object();
  if (const JsonValue* name = document.find("name"); name && name->is_string()) summary.name = name->as_string();
  const JsonValue* lane = document.find("lane");
  // A missing or non-string lane counts as deterministic, so such a fixture is executed.
  summary.lane = lane && lane->is_string() ? lane->as_string() : "deterministic";
  if (const JsonValue* target = document.find("target"); target && target->is_object()) {
    summary.target = target->as_object();
  }
  return summary;
}

// Starts from a failed result without assertions, then overwrites its status.
DevFixtureResult skipped(const DevFixtureSummary& summary, DevClock::time_point start, std::string reason) {
  DevFixtureResult result = make_failed_fixture_result(summary, start, {});
  result.skip_reason = std::move(reason);
  result.status = DevStatus::kSkipped;
  return result;
}

// Absent and null look the same to the caller, which therefore needs only a type check. The value
// is a copy.
JsonValue member_or_null(const base::JsonObject& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? JsonValue() : it->second;
}

// A fixture's target as found: where it is, and for a registry version
// what holds the private copy it runs from while the fixture runs.
struct FoundTarget {
  fs::path path;
  std::optional<runner::ResolvedSkillRef> installed;
};

// The fixture's target: a registry version, installed; a skill in
// skills/<ref>, else at <ref> (runner::find_fixture_skill_target); a graph
// at <ref> or in graphs/ (parser::dev_graph_target). Nothing when none is
// found; the refusal when two answer the one ref.
std::expected<std::optional<FoundTarget>, std::string> resolve_target(const fs::path& ws, const std::string& kind,
                                                                      const std::string& ref,
                                                                      const base::Environment& env) {
  // Every other kind is handled as a graph below, so the caller must let only "skill" and "graph"
  // through.
  if (kind == "skill") {
    // A registry reference is answered by the registry alone, as `zelk skill` answers it.
    auto judged = runner::judge_skill_text(ref, {ws / "skills" / ref, ws / ref});
    if (!judged) return std::unexpected(judged.error());
    if (*judged == runner::SkillText::kRegistry) {
      auto installed = runner::resolve_skill_reference(
          runner::SkillReferenceInput{ref, ws, ws, &env, std::nullopt, std::nullopt});
      if (!installed) return std::unexpected(installed.error());
      // The path is copied out first because the next line moves the object it is read from.
      fs::path path(installed->path);
      return FoundTarget{std::move(path), std::move(*installed)};
    }
    auto found = runner::find_fixture_skill_target(ws, ref);
    if (!found) return std::unexpected(std::move(found.error()));
    // The outer layer carries a refusal and the inner one says whether a target was found, hence
    // the two checks and the double dereference below.
    if (!*found) return std::nullopt;
    return FoundTarget{std::move(**found), std::nullopt};
  }
  auto graph = parser::dev_graph_target(ws, ref);
  if (!graph) return std::unexpected(std::move(graph.error()));
  if (!*graph) return std::nullopt;
  return FoundTarget{std::move(**graph), std::nullopt};
}

// The cheap checks come first, so a skipped or malformed fixture never installs a skill or
// prepares a repository. The error return is for trouble that should end the whole run; a fixture
// that merely fails is returned as a value.
std::expected<DevFixtureResult, DevError> run_one_fixture(const fs::path& ws, const fs::path& path,
                                                          const DevOptions& options, const DevContext& context) {
  auto document = parser::read_dev_fixture(path);
  if (!document) {
    // The error holds either a read or a parse failure, and the read part is tested to tell which.
    if (document.error().read) return std::unexpected(DevError::read_fixture(base::path_text(path), document.error().read));
    return std::unexpected(DevError::parse_fixture(base::path_text(path), std::move(document.error().parse)));
  }
  const DevFixtureSummary summary = summarise(path, *document);

  DevClock::time_point start = DevClock::now();
  // The filter is tested before lane support, which decides the reason shown. A fixture in lane
  // "agent" run with --lane deterministic is "excluded by --lane deterministic"; with "all" it is
  // "parsed but not executed in dev v1".
  if (options.lane != "all" && options.lane != summary.lane) {
    return skipped(summary, start, fmt::format("lane {} excluded by --lane {}", summary.lane, options.lane));
  }
  if (summary.lane != "deterministic" && summary.lane != "repo-integration") {
    return skipped(summary, start, fmt::format("{} fixtures are parsed but not executed in dev v1", summary.lane));
  }
  const JsonValue kind = member_or_null(summary.target, "kind");
  // Tool fixtures leave here, before a `ref` is required and without the repository prepared
  // below.
  if (kind.is_string() && kind.as_string() == "tool") return run_tool_fixture_lane(ws, summary, context);
  // A missing kind arrives as null and fails here, with null shown as the actual value.
  if (!kind.is_string() || (kind.as_string() != "skill" && kind.as_string() != "graph")) {
    return make_failed_fixture_result(summary, start,
                                      {exact_mismatch("target.kind", "tool | skill | graph", kind,
                                                      "Fixture target.kind must be tool, skill, or graph.")});
  }
  const std::string& target_kind = kind.as_string();
  // Restarting the clock leaves reading and checking out of the duration, while resolving the
  // target and preparing the repository still count.
  start = DevClock::now();
  const JsonValue ref = member_or_null(summary.target, "ref");
  if (!ref.is_string()) {
    return make_failed_fixture_result(summary, start,
                                      {exact_mismatch("target.ref", fmt::format("existing {}", target_kind), ref,
                                                      fmt::format("{} reference is required.", target_kind))});
  }
  auto resolved = resolve_target(ws, target_kind, ref.as_string(), context.process_env);
  // A refusal, such as two targets answering one reference or a failed install, keeps its own
  // message; a target that is simply not there is handled after it.
  if (!resolved) {
    return make_failed_fixture_result(
        summary, start,
        {exact_mismatch("target.ref", fmt::format("one {}", target_kind), ref, std::move(resolved.error()))});
  }
  // `resolved` owns the target and must live until the lane returns, since a registry skill runs
  // from the copy that its `installed` member holds.
  const std::optional<FoundTarget>& target = *resolved;
  if (!target) {
    return make_failed_fixture_result(
        summary, start,
        {exact_mismatch("target.ref", fmt::format("existing {}", target_kind), ref,
                        fmt::format("{} {} was not found.", target_kind, ref.as_string()))});
  }
  // A repository that cannot be prepared ends the whole dev run and is not recorded as this
  // fixture's failure.
  auto workspace = prepare_fixture_repository(ws, path, summary.document, context.process);
  if (!workspace) return std::unexpected(workspace.error());
  return run_dev_fixture_lane(ws, summary, target_kind, target->path, *workspace, start, context);
}

}  // namespace

// The pointer refers into the summary's document and is valid only while that lives unchanged;
// null means the member is absent.
const JsonValue* fixture_member(const DevFixtureSummary& summary, std::string_view name) {
  auto it = summary.document.find(std::string(name));
  return it == summary.document.end() ? nullptr : &it->second;
}

std::string_view dev_status_name(DevStatus status) {
  switch (status) {
    case DevStatus::kSuccess: return "success";
    case DevStatus::kFailure: return "failure";
    case DevStatus::kSkipped: return "skipped";
  }
  // Reached only by a value outside the enumeration.
  return "skipped";
}

uint64_t elapsed_ms(DevClock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DevClock::now() - start).count();
  // A negative difference becomes 0, since the cast would otherwise turn it into a huge number.
  // Fractions are dropped, so 1.9 ms counts as 1.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

FixtureAssertion exact_mismatch(std::string path, JsonValue expected, JsonValue actual, std::string message) {
  return FixtureAssertion{std::move(path), std::move(expected), std::move(actual), AssertionKind::kExactMismatch,
                          std::move(message)};
}

DevFixtureResult finished_fixture_result(const DevFixtureSummary& summary, DevClock::time_point start,
                                         std::vector<FixtureAssertion> assertions, JsonValue output) {
  DevFixtureResult result = make_failed_fixture_result(summary, start, std::move(assertions));
  result.output = std::move(output);
  // The status follows from the assertions alone: none means success. They are read from `result`
  // because the parameter has been moved from.
  result.status = result.assertions.empty() ? DevStatus::kSuccess : DevStatus::kFailure;
  return result;
}

// The status is failure even when `assertions` is empty; callers wanting another status set it
// afterwards. The duration is taken at this call, so build the result after the work it should
// cover.
DevFixtureResult make_failed_fixture_result(const DevFixtureSummary& summary, DevClock::time_point start,
                                            std::vector<FixtureAssertion> assertions) {
  DevFixtureResult result;
  result.name = summary.name;
  result.lane = summary.lane;
  result.assertions = std::move(assertions);
  result.target = summary.target;
  result.duration_ms = elapsed_ms(start);
  result.status = DevStatus::kFailure;
  return result;
}

std::expected<DevReport, DevError> run_dev_lanes(const DevOptions& options, const DevContext& context) {
  const fs::path ws = base::normalize_path_lexically(options.workspace_dir);
  auto doctor = context.doctor(ws);
  if (!doctor) return std::unexpected(doctor.error());
  DevReport report;
  report.doctor = std::move(*doctor);
  // A failed doctor is still a report, not an error, but no fixture is looked for or run.
  if (report.doctor.failed) {
    report.status = DevStatus::kFailure;
    return report;
  }

  // The fixtures of the project's fixture places (parser/dev_fixtures).
  auto files = parser::dev_fixture_files(ws, options.root);
  if (!files) return std::unexpected(DevError::io(base::path_text(files.error().dir), files.error().error));

  bool any_failure = false, any_success = false;
  for (const fs::path& path : *files) {
    auto result = run_one_fixture(ws, path, options, context);
    // The error discards the results gathered so far, and the remaining fixtures are not run.
    if (!result) return std::unexpected(result.error());
    any_failure = any_failure || result->status == DevStatus::kFailure;
    any_success = any_success || result->status == DevStatus::kSuccess;
    report.fixtures.push_back(std::move(*result));
  }
  // One failure outweighs any success, and one success outweighs any skips: success and skipped
  // give success. With no fixtures, or only skipped ones, the report is skipped.
  report.status = any_failure ? DevStatus::kFailure : any_success ? DevStatus::kSuccess : DevStatus::kSkipped;
  return report;
}

base::WriteResult<std::string> dev_report_json(const DevReport& report) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  // Writes null for an absent value, so the member is present in every assertion and fixture.
  auto optional_value = [&](std::string_view key, const std::optional<JsonValue>& value) {
    w.key(key);
    if (value) {
      w.value(*value);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.member("schema", "zelk.dev.v1");
  w.member("status", dev_status_name(report.status));
  w.key("doctor");
  // The callback follows a key that is already written, so it must write exactly one JSON value.
  if (report.doctor.write_json) {
    report.doctor.write_json(w);
  } else {
    w.null();
  }
  w.key("fixtures").begin_array();
  for (const DevFixtureResult& fixture : report.fixtures) {
    w.begin_object();
    w.member("name", fixture.name);
    w.member("lane", fixture.lane);
    w.member("target", JsonValue(fixture.target));
    w.member("status", dev_status_name(fixture.status));
    w.key("duration_ms").unsigned_integer(fixture.duration_ms);
    w.key("assertions").begin_array();
    for (const FixtureAssertion& a : fixture.assertions) {
      w.begin_object();
      w.member("path", a.path);
      optional_value("expected", a.expected);
      optional_value("actual", a.actual);
      w.member("kind", assertion_kind_name(a.kind));
      w.member("message", a.message);
      w.end_object();
    }
    w.end_array();
    w.member("skip_reason", fixture.skip_reason);
    optional_value("output", fixture.output);
    w.member("replay_path", fixture.replay_path);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.finish();
}

std::string dev_report_text(const DevReport& report) {
  auto mark = [](DevStatus status) -> std::string_view {
    switch (status) {
      // The marks are a check mark, a cross and a middle dot, written as escapes so they do not
      // depend on the source file's encoding.
      case DevStatus::kSuccess: return "\u2713";
      case DevStatus::kFailure: return "\u2717";
      case DevStatus::kSkipped: return "\u00b7";
    }
    return "\u00b7";
  };
  std::string out = fmt::format("\n  {}  dev  {} fixture(s)\n", mark(report.status), report.fixtures.size());
  if (report.doctor.failed) out += report.doctor.text;
  for (const DevFixtureResult& fixture : report.fixtures) {
    // The lane is padded to 14 columns but not cut: "deterministic" has 13 characters and gets one
    // space, while "repo-integration" has 16 and pushes the rest of its line to the right.
    out += fmt::format("  {}  {:<14} {}  {}ms\n", mark(fixture.status), fixture.lane, fixture.name, fixture.duration_ms);
    // At most three assertions are printed for each fixture; dev_report_json writes them all,
    // along with the skip reasons that this text leaves out.
    for (size_t i = 0; i < fixture.assertions.size() && i < 3; ++i) {
      out += fmt::format("     {}: {}\n", fixture.assertions[i].path, fixture.assertions[i].message);
    }
  }
  return out;
}

}  // namespace zelk::harness
