// Front end of `zelk login`: builds the guarded HTTP client under the login
// switch, runs the sign-in with the real clock and shows the authorization
// URL on standard error.
#include <fmt/format.h>

#include "zelk/cli/commands.h"
#include "zelk/cli/failure_output.h"
#include "zelk/home/public_api.h"
#include "zelk/workspace/login.h"

namespace zelk::cli {

namespace {

int print_login_failure(Io& io, bool json, const std::string& message) {
  if (json) return print_account_failure_json(io, "login_failed", message);
  io.write_err(fmt::format("zelk login: {}\n", message));
  return 1;
}

}  // namespace

int run_login(const LoginArgs& args, Io& io) {
  auto cwd = io.working_directory("zelk login: ");
  if (!cwd) return 1;
  const base::Environment& env = io.env();
  const bool allow_local_api = home::env_flag_enabled(args.allow_local_api, env, home::kLoginAllowLocalApiVariable);
  auto client = adapters::build_runtime_http_client(allow_local_api, env);
  if (!client) {
    using Kind = workspace::LoginError::Kind;
    return print_login_failure(io, args.json,
                               workspace::LoginError{Kind::kHttpTransportInit, client.error().message()}.message());
  }
  workspace::LoginOptions options{args.api_base_url, args.provider, args.purpose, args.json};
  auto output = workspace::run_login_command(options, env, *cwd, *client, workspace::system_login_clock(),
                                             [&io](std::string_view prompt) { io.write_err(prompt); });
  if (!output) return print_login_failure(io, args.json, output.error().message());
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
