// Front end of `zelk dev`: the workspace directory from ZELK_PROJECT_DIR,
// ZELK_CWD or the process, the doctor's structure checks and the lanes run,
// and the report printed as "zelk.dev.v1" or as its text table. A failed command
// prints its error in debug form and nothing on standard output, in JSON mode too.
#include <fmt/format.h>

#include "zelk/cli/commands.h"
#include "zelk/harness/dev_lanes.h"
#include "zelk/runner/effect_family.h"
#include "zelk/workspace/doctor_structure.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;

// The structure checks `zelk doctor` runs on the same directory; their
// failure stops the lanes before any fixture is read, and the text table then
// shows them as `zelk doctor` does.
std::expected<harness::DevDoctorReport, harness::DevError> collect_dev_doctor(const fs::path& workspace_dir) {
  auto report = workspace::collect_doctor_diagnostics(workspace_dir);
  if (!report) return std::unexpected(harness::DevError::runtime(report.error()));
  const bool failed = report->failed;
  std::string text = workspace::render_doctor_text(*report);
  return harness::DevDoctorReport{
      failed, [doctor = std::move(*report)](base::JsonWriter& w) { workspace::doctor_report_to_json(doctor, w); },
      std::move(text)};
}

}  // namespace

int run_dev(const DevArgs& args, Io& io) {
  auto cwd = io.working_directory();
  if (!cwd) return 1;
  const base::Environment& env = io.env();
  harness::DevOptions options;
  options.workspace_dir = *cwd;
  if (auto project = env.text("ZELK_PROJECT_DIR")) {
    options.workspace_dir = std::string(*project);
  } else if (auto zelk_cwd = env.text("ZELK_CWD")) {
    options.workspace_dir = std::string(*zelk_cwd);
  }
  if (args.root) {
    options.root = args.root->starts_with("/") ? fs::path(*args.root) : options.workspace_dir / *args.root;
  }
  if (args.lane) options.lane = *args.lane;

  const runner::EffectFamilyRegistry families = runner::build_effect_families(env);
  const harness::DevContext context{collect_dev_doctor, env, harness::dev_process_settings(env), &families};
  auto report = harness::run_dev_lanes(options, context);
  if (!report) {
    io.write_err(fmt::format("zelk: dev failed: {}\n", report.error().debug()));
    return 1;
  }
  const int status = report->status == harness::DevStatus::kFailure ? 1 : 0;
  // A report that cannot be written is a failed command, whatever it says.
  if (!args.json) return io.write_out(harness::dev_report_text(*report)) ? status : 1;
  auto text = harness::dev_report_json(*report);
  if (!text) {
    io.write_err(fmt::format("zelk: failed to serialize dev report: {}\n", text.error().message()));
    return 1;
  }
  return io.write_out(*text) ? status : 1;
}

}  // namespace zelk::cli
