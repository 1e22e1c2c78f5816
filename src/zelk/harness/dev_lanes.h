// `zelk dev`: the doctor first, then a workspace's fixture files (its
// `fixtures` directory and its tools' fixtures) sorted into lanes; tool
// fixtures run as plain bounded child processes, skill and graph fixtures as
// harness cases, each in its optional scratch workspace; one "zelk.dev.v1"
// report, as JSON or as a short text table.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/harness/expectations.h"
#include "zelk/harness/fixture_workspace.h"
#include "zelk/harness/harness_error.h"
#include "zelk/runner/effect_family.h"

namespace zelk::harness {

// The doctor's verdict on the workspace as the dev report carries it: whether
// it failed, its own "zelk.doctor.v1" document written as one value, and its
// text form, which the text table shows when the doctor stopped the lanes. The
// doctor lives beside this layer, so the command hands them in.
struct DevDoctorReport {
  bool failed = false;
  std::function<void(base::JsonWriter&)> write_json;
  std::string text;
};

// The doctor diagnostics of the workspace directory, or the error that
// stopped them.
using DoctorCollector = std::function<std::expected<DevDoctorReport, DevError>(const std::filesystem::path&)>;

struct DevOptions {
  std::filesystem::path workspace_dir;
  std::optional<std::filesystem::path> root;  // absolute, or joined onto workspace_dir
  std::string lane = "deterministic";         // a lane name, or "all"
};

// What a dev command lends every lane.
struct DevContext {
  DoctorCollector doctor;
  base::Environment process_env;  // the command's snapshot
  DevProcessSettings process;     // what tool and git children get
  const runner::EffectFamilyRegistry* effect_families = nullptr;
};

struct DevFixtureSummary {
  std::filesystem::path path;
  std::string name;
  std::string lane;
  base::JsonObject target;
  base::JsonObject document;
};

// The member `name` of the fixture's document, or null.
const base::JsonValue* fixture_member(const DevFixtureSummary& summary, std::string_view name);

enum class DevStatus { kSuccess, kFailure, kSkipped };
std::string_view dev_status_name(DevStatus status);

struct DevFixtureResult {
  std::string name;
  std::string lane;
  std::vector<FixtureAssertion> assertions;
  std::optional<std::string> skip_reason;
  std::optional<std::string> replay_path;
  std::optional<base::JsonValue> output;
  base::JsonObject target;
  uint64_t duration_ms = 0;
  DevStatus status = DevStatus::kSuccess;
};

struct DevReport {
  DevDoctorReport doctor;
  std::vector<DevFixtureResult> fixtures;
  DevStatus status = DevStatus::kSkipped;
};

using DevClock = std::chrono::steady_clock;

// Whole milliseconds since `start`.
uint64_t elapsed_ms(DevClock::time_point start);

// A failed result with the given assertions and nothing else.
DevFixtureResult make_failed_fixture_result(const DevFixtureSummary& summary, DevClock::time_point start,
                                            std::vector<FixtureAssertion> assertions);

// The result of a fixture that ran: its output, and "failure" exactly when
// an assertion failed.
DevFixtureResult finished_fixture_result(const DevFixtureSummary& summary, DevClock::time_point start,
                                         std::vector<FixtureAssertion> assertions, base::JsonValue output);

// One "exact_mismatch" assertion.
FixtureAssertion exact_mismatch(std::string path, base::JsonValue expected, base::JsonValue actual,
                                std::string message);

// The command body: doctor, discovery, lanes, status.
std::expected<DevReport, DevError> run_dev_lanes(const DevOptions& options, const DevContext& context);

// The tool fixture lane: the tool's command from tools/<segments>/manifest.json
// run once in the fixture's directory with the fixture's environment.
std::expected<DevFixtureResult, DevError> run_tool_fixture_lane(const std::filesystem::path& workspace_dir,
                                                                const DevFixtureSummary& summary,
                                                                const DevContext& context);

// The skill and graph fixture lane: the fixture as a harness case run
// against the resolved target.
std::expected<DevFixtureResult, DevError> run_dev_fixture_lane(const std::filesystem::path& workspace_dir,
                                                               const DevFixtureSummary& summary,
                                                               const std::string& kind,
                                                               const std::filesystem::path& target,
                                                               const FixtureWorkspace& workspace,
                                                               DevClock::time_point start, const DevContext& context);

// "zelk.dev.v1", pretty, with every optional member written (null when absent).
base::WriteResult<std::string> dev_report_json(const DevReport& report);
// The text table: an empty line, the header, one line per fixture with at
// most three assertion lines, a final empty line. A failed doctor's text
// follows the header, so the table says why no fixture ran.
std::string dev_report_text(const DevReport& report);

}  // namespace zelk::harness
