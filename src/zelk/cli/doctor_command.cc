// Front end of `zelk doctor`: picks the subject, prints the report as text or
// as the "zelk.doctor.v1" document. Only the structure subject fails by its
// findings; every failure is "zelk: {}" with status 1, in JSON mode too.

#include "zelk/cli/command_errors.h"
#include "zelk/cli/commands.h"
#include "zelk/workspace/doctor_environment.h"
#include "zelk/workspace/doctor_structure.h"

namespace zelk::cli {

namespace {

namespace fs = std::filesystem;

// The checkout the structure checks look at: the given path resolved against
// the workspace, else ZELK_CWD, the workspace root, INIT_CWD or `cwd`.
fs::path structure_root(const DoctorArgs& args, const base::Environment& env, const fs::path& cwd) {
  if (args.path) return base::resolve_workspace_path(*args.path, env, cwd);
  return base::resolve_cwd_from_env(env, cwd);
}

std::expected<workspace::DoctorReport, DoctorCommandError> doctor_report(const DoctorArgs& args,
                                                                         const base::Environment& env,
                                                                         const fs::path& cwd) {
  switch (args.mode) {
    case DoctorMode::kAuthority:
      return workspace::collect_authority_diagnostics(env, cwd);
    case DoctorMode::kRegistry:
      return workspace::collect_registry_diagnostics(env, cwd);
    case DoctorMode::kDefault:
      break;
  }
  auto report = workspace::collect_doctor_diagnostics(structure_root(args, env, cwd));
  if (!report) return std::unexpected(DoctorCommandError{DoctorCommandError::Kind::kRuntime, report.error().message()});
  return std::move(*report);
}

}  // namespace

int run_doctor(const DoctorArgs& args, Io& io) {
  const base::Environment& env = io.env();
  auto cwd = io.working_directory();
  if (!cwd) return 1;
  auto report = doctor_report(args, env, *cwd);
  if (!report) {
    io.print_error(report.error().message());
    return 1;
  }
  std::string text;
  if (args.json) {
    base::JsonWriter w(base::JsonWriter::Style::kPretty);
    workspace::doctor_report_to_json(*report, w);
    auto written = w.finish();
    if (!written) {
      io.print_error(DoctorCommandError{DoctorCommandError::Kind::kSerialize, written.error().message()}.message());
      return 1;
    }
    text = std::move(*written);
  } else {
    text = workspace::render_doctor_text(*report);
  }
  const int status = args.mode == DoctorMode::kDefault && report->failed ? 1 : 0;
  return io.write_out(text) ? status : 1;
}

}  // namespace zelk::cli
