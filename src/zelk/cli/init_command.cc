// Front end of `zelk init`: the project form. The global form needs the
// registry's install commands and is refused in this build.

#include "zelk/cli/commands.h"
#include "zelk/workspace/init.h"

namespace zelk::cli {

int run_init(const InitArgs& args, Io& io) {
  if (args.global) return command_not_available("init -g", io);
  auto cwd = io.working_directory();
  if (!cwd) return 1;
  auto output = workspace::run_init_command(workspace::InitOptions{args.json}, io.env(), *cwd);
  if (!output) {
    io.print_error(output.error().message());
    return 1;
  }
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
