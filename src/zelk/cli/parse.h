// The command-line parser: turns the arguments after the program name into
// exactly one CliCommand. It is a pure function of the arguments and the
// command's environment snapshot (only `skill --secret-env` looks at it, for
// the variable it names); it reads no file, prints nothing and never ends the
// process. A refused command line comes back as UsageError or, for `skill`,
// `add` and `registry` in JSON mode, as JsonFailure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/cli/commands.h"
#include "zelk/workspace/history_command.h"

namespace zelk::cli {

// Parses the whole command line; `env` is the command's environment snapshot.
CliCommand parse_command_line(ArgList args, const base::Environment& env);

// The value of a value flag at `index` (named `flag_name` as typed): the
// inline value when there is one, else the next argument when it exists, is
// UTF-8 and does not begin with two dashes. Fails with "{flag} requires a value".
struct FlagValue {
  std::string value;
  size_t next = 0;  // index of the next unread argument
};
std::expected<FlagValue, std::string> take_flag_value(const ArgList& args, size_t index,
                                                      std::string_view flag_name,
                                                      std::optional<std::string_view> inline_value);

// True when an argument after the command word is exactly "-h" or "--help".
bool has_help_flag(const ArgList& args);

// The refusal of a `skill`, `add` or `registry` command line: JsonFailure when
// any argument is "--json" or begins with "--json=", else UsageError.
CliCommand usage_or_json_failure(const ArgList& args, std::string message);

// The `--http-listen` value of `mcp serve`: the inline value ("127.0.0.1:8080"
// when it is empty), else the next argument when usable as a value, else the
// default address with the next argument left unread. Never refuses.
FlagValue parse_mcp_http_listen(const ArgList& args, size_t index, std::optional<std::string_view> inline_value);

// Sub-parsers, each over the whole argument list (index 0 is the command
// word); they return their payload or the refusal message.
std::expected<DoctorArgs, std::string> parse_doctor_command(const ArgList& args);
std::expected<NewArgs, std::string> parse_new_command(const ArgList& args);
std::expected<InitArgs, std::string> parse_init_command(const ArgList& args);
std::expected<ToolArgs, std::string> parse_tool_command(const ArgList& args);
std::expected<McpServeOptions, std::string> parse_mcp_command(const ArgList& args);
std::expected<RegistryOptions, std::string> parse_registry_command(const ArgList& args);
// `add` gives Registry (install of a skill reference) or Add (a repository URL).
std::expected<CliCommand, std::string> parse_add_command(const ArgList& args);
// `skill` takes the value of its --secret-env variable from `env`.
std::expected<SkillOptions, std::string> parse_skill_args(const ArgList& args, const base::Environment& env);
// The words of `history` (read by its front end, not by parse_command_line):
// positional words form the query, value flags keep their last value.
std::expected<workspace::HistoryCommandOptions, std::string> parse_history_args(const ArgList& args);

}  // namespace zelk::cli
