// Front end of `zelk publish`: the notarise request and its failure output,
// text on standard error or the "publish_failed" document in JSON mode.
#include <fmt/format.h>

#include "zelk/cli/commands.h"
#include "zelk/cli/failure_output.h"
#include "zelk/workspace/publish.h"

namespace zelk::cli {

int run_publish(const PublishArgs& args, Io& io) {
  auto cwd = io.working_directory("zelk publish: ");
  if (!cwd) return 1;
  workspace::PublishOptions options{args.receipt_path, args.api_base_url, args.token, args.allow_local_api, args.json};
  auto output = workspace::run_publish_command(options, io.env(), *cwd);
  if (!output) {
    if (args.json) return print_account_failure_json(io, "publish_failed", output.error().message());
    io.write_err(fmt::format("zelk publish: {}\n", output.error().message()));
    return 1;
  }
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
