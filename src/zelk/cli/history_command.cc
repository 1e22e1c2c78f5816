// Front end of `zelk history`: reads its own words, runs the history command
// over the process working directory and the environment snapshot, and picks
// the exit status (0 listed, 64 usage, 1 any other failure or a failed write).
#include <fmt/format.h>

#include "zelk/cli/commands.h"
#include "zelk/cli/parse.h"
#include "zelk/workspace/history_command.h"

namespace zelk::cli {

int run_history(const HistoryArgs& args, Io& io) {
  auto cwd = io.current_dir();
  if (!cwd) {
    io.print_error(fmt::format("failed to resolve cwd: {}", cwd.error().message()));
    return 1;
  }
  auto options = parse_history_args(args.args);
  if (!options) {
    io.print_error(options.error());
    return 64;
  }
  auto text = workspace::run_history_command(*options, io.env(), *cwd);
  if (!text) {
    io.print_error(text.error().message());
    return 1;
  }
  return io.write_out(*text) ? 0 : 1;
}

}  // namespace zelk::cli
