// Front end of `zelk tool build|search|inspect`. The command reports its
// failures as a cross-mark line on standard error, in JSON mode too: it has
// no JSON failure document.
#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/cli/commands.h"
#include "zelk/tools/tool_commands.h"

namespace zelk::cli {
namespace {

using tools::ToolCommandOutcome;

int print_outcome(const ToolCommandOutcome& outcome, Io& io) {
  if (outcome.kind == ToolCommandOutcome::Kind::kOutput) return io.write_out(outcome.text) ? outcome.exit_code : 1;
  io.write_err(fmt::format("\n  ✗  {}\n", outcome.text));
  return outcome.kind == ToolCommandOutcome::Kind::kUsage ? 2 : 1;
}

}  // namespace

int run_tool(const ToolArgs& args, Io& io) {
  auto cwd = io.current_dir();
  if (!cwd) return print_outcome(ToolCommandOutcome::failure(base::os_error_text(cwd.error())), io);
  const base::Environment& env = io.env();
  switch (args.subcommand) {
    case ToolSubcommand::kBuild:
      return print_outcome(tools::run_tool_build(args.tool_dir, args.all, args.json, env, *cwd), io);
    case ToolSubcommand::kSearch:
      return print_outcome(tools::run_tool_search(args.query, args.source, args.json, env), io);
    case ToolSubcommand::kInspect:
      return print_outcome(tools::run_tool_inspect(args.query, args.source, args.json, env, *cwd), io);
  }
  return 1;
}

}  // namespace zelk::cli
