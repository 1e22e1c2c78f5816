/*
 * Takes a process from its argument list to its exit status. run_main parses the arguments into
 * one variant value, and run_command visits it and picks the branch for the type it holds. Parse
 * failures and help requests are alternatives of that same variant, so they need no separate error
 * path. Each branch returns an int that becomes the status, and the same Io object serves parsing,
 * front ends and printed texts.
 */
#include "zelk/cli/dispatch.h"

#include <type_traits>

#include "zelk/cli/failure_output.h"
#include "zelk/cli/parse.h"
#include "zelk/cli/usage.h"

namespace zelk::cli {
namespace {

// Help and version output count as failed when they cannot be written, so the status is then 1.
int print_text(Io& io, std::string_view text) { return io.write_out(text) ? 0 : 1; }

}  // namespace

int run_command(CliCommand command, Io& io) {
  // The visitor is instantiated once per alternative, and std::visit needs one return type for all
  // of them, hence the explicit int.
  return std::visit(
      [&io](auto&& c) -> int {
        using T = std::decay_t<decltype(c)>;
        // The command is visited as an lvalue, so c is deduced as a reference, and T has to be
        // decayed or no comparison would match. The test must be if constexpr: a plain if would
        // compile every branch for every type, and c.message does not exist on all of them.
        if constexpr (std::is_same_v<T, UsageError>) {
          io.print_error(c.message);
          return 64;
        } else if constexpr (std::is_same_v<T, JsonFailure>) {
          // The status was chosen together with the failure. It is returned as it stands unless
          // the document cannot be written, which gives 1.
          return print_failure_json(io, c.message, c.code, c.status);
        } else if constexpr (std::is_same_v<T, DevArgs>) {
          return run_dev(c, io);
        } else if constexpr (std::is_same_v<T, DoctorArgs>) {
          return run_doctor(c, io);
        } else if constexpr (std::is_same_v<T, ExportArgs>) {
          return run_export(c, io);
        } else if constexpr (std::is_same_v<T, InitArgs>) {
          return run_init(c, io);
        } else if constexpr (std::is_same_v<T, ListArgs>) {
          return run_list(c, io);
        } else if constexpr (std::is_same_v<T, LoginArgs>) {
          return run_login(c, io);
        } else if constexpr (std::is_same_v<T, McpServeOptions>) {
          return run_mcp_serve(c, io);
        } else if constexpr (std::is_same_v<T, ParserEvalArgs>) {
          return run_parser_eval(c, io);
        } else if constexpr (std::is_same_v<T, NewArgs>) {
          return run_new(c, io);
        } else if constexpr (std::is_same_v<T, HistoryArgs>) {
          return run_history(c, io);
        } else if constexpr (std::is_same_v<T, VerifyArgs>) {
          return run_verify(c, io);
        } else if constexpr (std::is_same_v<T, HarnessArgs>) {
          return run_harness(c, io);
        } else if constexpr (std::is_same_v<T, KernelEvalArgs>) {
          return run_kernel_eval(c, io);
        } else if constexpr (std::is_same_v<T, PaymentAdmissionIssueArgs>) {
          return run_payment_admission_issue(c, io);
        } else if constexpr (std::is_same_v<T, ConfigArgs>) {
          return run_config(c, io);
        } else if constexpr (std::is_same_v<T, PolicyArgs>) {
          return run_policy(c, io);
        } else if constexpr (std::is_same_v<T, PublishArgs>) {
          return run_publish(c, io);
        } else if constexpr (std::is_same_v<T, RegistryOptions>) {
          return run_registry(c, io);
        } else if constexpr (std::is_same_v<T, SkillOptions>) {
          return run_skill(c, io);
        } else if constexpr (std::is_same_v<T, ToolArgs>) {
          return run_tool(c, io);
        } else if constexpr (std::is_same_v<T, AddArgs>) {
          return run_add(c, io);
        } else if constexpr (std::is_same_v<T, Help>) {
          return print_text(io, main_usage_text());
        } else if constexpr (std::is_same_v<T, HistoryHelp>) {
          return print_text(io, history_usage_text());
        } else if constexpr (std::is_same_v<T, PublishHelp>) {
          return print_text(io, publish_usage_text());
        } else if constexpr (std::is_same_v<T, SkillHelp>) {
          return print_text(io, skill_usage_text());
        } else if constexpr (std::is_same_v<T, VerifyHelp>) {
          return print_text(io, verify_usage_text());
        } else {
          // Version is the one type left for the final branch. A new alternative without a branch
          // of its own fails to compile here and does not silently print the version.
          static_assert(std::is_same_v<T, Version>);
          return print_text(io, version_text());
        }
      },
      command);
}

int run_main(ArgList args, Io& io) {
  // The argument list is moved into the parser and must not be used after this line.
  CliCommand command = parse_command_line(std::move(args), io.env());
  return run_command(std::move(command), io);
}

}  // namespace zelk::cli
