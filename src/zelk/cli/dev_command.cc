// Front end of `zelk dev`: the workspace directory from ZELK_PROJECT_DIR,
// ZELK_CWD or the process, the lanes run, and the report printed as
// "zelk.dev.v1" or as its text table. A failed command prints its error in
// debug form and nothing on standard output, in JSON mode too.
#include <fmt/format.h>

#include "zelk/cli/commands.h"
#include "zelk/harness/dev_lanes.h"
#include "zelk/runner/effect_family.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;

// The doctor diagnostics are not part of this build: the report says the
// doctor did not run instead of claiming that it passed.
std::expected<base::JsonValue, harness::DevError> doctor_not_run(const fs::path&) {
  base::JsonObject summary{{"errors", 0}, {"warnings", 0}, {"infos", 0}};
  return base::JsonValue(base::JsonObject{{"schema", "zelk.doctor.v1"},
                                          {"status", "not_run"},
                                          {"summary", std::move(summary)},
                                          {"diagnostics", base::JsonArray{}}});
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
  const harness::DevContext context{doctor_not_run, env, harness::dev_process_settings(env), &families};
  auto report = harness::run_dev_lanes(options, context);
  if (!report) {
    io.write_err(fmt::format("zelk: dev failed: {}\n", report.error().debug()));
    return 1;
  }
  const int status = report->status == harness::DevStatus::kFailure ? 1 : 0;
  if (!args.json) {
    io.write_out(harness::dev_report_text(*report));
    return status;
  }
  auto text = harness::dev_report_json(*report);
  if (!text) {
    io.write_err(fmt::format("zelk: failed to serialize dev report: {}\n", text.error().message()));
    return 1;
  }
  io.write_out(*text);
  return status;
}

}  // namespace zelk::cli
