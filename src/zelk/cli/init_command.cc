// Front end of `zelk init` (project) and `zelk init -g` (home): every failure
// is "zelk: {}" with status 1, in JSON mode too.

#include "zelk/cli/commands.h"
#include "zelk/workspace/init.h"

namespace zelk::cli {

int run_init(const InitArgs& args, Io& io) {
  auto cwd = io.working_directory();
  if (!cwd) return 1;
  auto output = workspace::run_init_command(workspace::InitOptions{args.json, args.global, args.prefetch_official},
                                            io.env(), *cwd);
  if (!output) {
    io.print_error(output.error().message());
    return 1;
  }
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
