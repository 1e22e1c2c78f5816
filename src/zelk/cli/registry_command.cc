// Front end of `zelk registry` (and of `zelk add <skill-ref>`, which the
// parser turns into a registry install): the registry command runs in the
// process's directory, its output goes to standard output in one write, and
// a failure is the cross-mark block on standard error or, with --json, the
// failure document ("invalid_args" for status 64, else "registry_error").
#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/failure_output.h"
#include "zelk/harness/publish_gate.h"
#include "zelk/registry/registry_command.h"

namespace zelk::cli {
namespace {

registry::RegistryCommandOptions registry_options(const RegistryOptions& args) {
  registry::RegistryCommandOptions o;
  switch (args.subcommand) {
    case RegistrySubcommand::kSearch: o.subcommand = registry::RegistrySubcommand::kSearch; break;
    case RegistrySubcommand::kRead: o.subcommand = registry::RegistrySubcommand::kRead; break;
    case RegistrySubcommand::kResolve: o.subcommand = registry::RegistrySubcommand::kResolve; break;
    case RegistrySubcommand::kInstall: o.subcommand = registry::RegistrySubcommand::kInstall; break;
    case RegistrySubcommand::kPublish: o.subcommand = registry::RegistrySubcommand::kPublish; break;
  }
  o.argument = args.target;
  o.limit = args.limit;
  o.registry = args.registry;
  o.registry_dir = args.registry_dir;
  o.version = args.version;
  o.digest = args.digest;
  o.destination = args.to;
  o.installation_id = args.installation_id;
  o.owner = args.owner;
  o.profile = args.profile;
  o.upsert = args.upsert;
  o.json = args.json;
  switch (args.trust_tier) {
    case TrustTier::kUnset: break;
    case TrustTier::kFirstParty: o.trust_tier = registry::TrustTier::kFirstParty; break;
    case TrustTier::kVerified: o.trust_tier = registry::TrustTier::kVerified; break;
    case TrustTier::kCommunity: o.trust_tier = registry::TrustTier::kCommunity; break;
  }
  return o;
}

int print_registry_failure(Io& io, const registry::RegistryCommandError& error, bool json) {
  if (json) {
    return print_failure_json(io, error.message, error.exit_code == 64 ? "invalid_args" : "registry_error",
                              error.exit_code);
  }
  io.write_err(fmt::format("\n  \u2717  {}\n\n", error.message));
  return error.exit_code;
}

}  // namespace

int run_registry(const RegistryOptions& args, Io& io) {
  auto cwd = io.current_dir();
  if (!cwd) return print_registry_failure(io, registry::RegistryCommandError::failure(base::os_error_text(cwd.error())), args.json);
  auto output = registry::run_registry_command(registry_options(args), io.env(), *cwd, harness::run_publish_harness);
  if (!output) return print_registry_failure(io, output.error(), args.json);
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
