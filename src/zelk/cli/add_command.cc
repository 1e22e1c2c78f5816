// Front end of `zelk add <github-url>`: the index request; every failure is
// "zelk: {}" on standard error with status 1, in JSON mode too.
#include "zelk/cli/commands.h"
#include "zelk/workspace/add_repository.h"

namespace zelk::cli {

int run_add(const AddArgs& args, Io& io) {
  workspace::AddOptions options{args.reference, args.git_ref, args.api_base_url, args.json};
  auto output = workspace::run_add_command(options, io.env());
  if (!output) {
    io.print_error(output.error().message());
    return 1;
  }
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
