// Front end of `zelk export`: runs the export from the process's working
// directory and prints its report; failures are "zelk: {}" on standard
// error, status 64 for an invalid request and 1 otherwise, in JSON mode too.
#include <fmt/format.h>

#include "zelk/cli/commands.h"
#include "zelk/workspace/export.h"

namespace zelk::cli {

int run_export(const ExportArgs& args, Io& io) {
  auto cwd = io.working_directory();
  if (!cwd) return 1;
  workspace::ExportOptions options;
  options.target =
      args.target == ExportTarget::kCodex ? workspace::ExportTarget::kCodex : workspace::ExportTarget::kClaude;
  options.references = args.skill_refs;
  options.project = args.project;
  options.json = args.json;
  auto outcome = workspace::run_export_command(options, *cwd, io.env());
  if (!outcome) {
    io.print_error(outcome.error().message());
    return outcome.error().exit_status();
  }
  auto report = workspace::render_export_report(*outcome, args.json);
  if (!report) {
    io.print_error(fmt::format("failed to serialize export report: {}", report.error()));
    return 1;
  }
  return io.write_out(*report) ? 0 : 1;
}

}  // namespace zelk::cli
