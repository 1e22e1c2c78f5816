// Front end of `zelk config set|get|list`: shows and changes the per-user
// "config.json". The two secret keys are sealed and only their references
// stored; neither a secret nor a reference is ever shown. A secret value given
// as "-" is read from standard input, so it never has to appear in argv.
#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/commands.h"
#include "zelk/home/config_file.h"
#include "zelk/home/zelk_home.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using home::ConfigKey;
using home::ZelkConfigFile;
using ConfigKind = ConfigCommandError::Kind;

// Shown in place of a stored reference by both shown_value and masked, so text and JSON output
// mark a set secret alike.
constexpr std::string_view kEncrypted = "[encrypted]";
constexpr std::string_view kKeyRequired = "config key is required.";
constexpr std::string_view kValueRequired = "config value is required.";
constexpr std::string_view kNothingSet = "\n  No config values set.\n\n";
constexpr std::string_view kReadValueFromStdin = "-";
// Upper bound for a secret read from standard input, 64 KiB. A longer value is refused as a usage
// error.
constexpr size_t kMaxStdinValueBytes = 65536;

ConfigCommandError usage(std::string_view message) { return {ConfigKind::kUsage, std::string(message)}; }
ConfigCommandError local(const home::LocalConfigError& e) { return {ConfigKind::kConfig, e.message()}; }

// A secret given as "-": standard input, whose one final line ending (LF or
// CRLF) is the terminal's, not the secret's.
std::expected<std::string, ConfigCommandError> read_value_from_stdin() {
  // The absent path selects standard input. Input that cannot be read within the limit or as UTF-8
  // comes back as an error and nothing is stored.
  auto text = base::read_command_input(std::nullopt, kMaxStdinValueBytes, base::InputEncoding::kUtf8);
  if (!text) {
    // Too much input is the caller's mistake and ends in status 64. Every other read failure
    // counts as a local problem and ends in status 1.
    const ConfigKind kind = text.error().kind == base::InputError::Kind::kTooLarge ? ConfigKind::kUsage : ConfigKind::kConfig;
    return std::unexpected(
        ConfigCommandError{kind, fmt::format("failed to read config value from stdin: {}", text.error().message())});
  }
  // CRLF has to be tested first, because such text also ends with "\n" and the second branch would
  // leave the "\r" inside the secret. "abc\r\n" becomes "abc", while "abc\n\n" loses one byte and
  // keeps its first line feed.
  if (text->ends_with("\r\n")) text->resize(text->size() - 2);
  else if (text->ends_with('\n')) text->pop_back();
  return std::move(*text);
}

// Gives the printable value of one key, or nullopt when it is unset. For the two secret keys it
// only tests that a reference exists and returns the marker, so a caller cannot print the
// reference by mistake.
std::optional<std::string> shown_value(const ZelkConfigFile& config, ConfigKey key) {
  const auto& agent = config.agent;
  switch (key) {
    case ConfigKey::kAgentProvider:
      return agent ? agent->provider : std::nullopt;
    case ConfigKey::kAgentModel:
      return agent ? agent->model : std::nullopt;
    case ConfigKey::kAgentApiKey:
      if (agent && agent->api_key_ref) return std::string(kEncrypted);
      return std::nullopt;
    case ConfigKey::kPublicApiToken:
      if (config.public_ && config.public_->api_token_ref) return std::string(kEncrypted);
      return std::nullopt;
  }
  return std::nullopt;
}

// Takes the config by value, so the marker lands in a copy and the caller keeps the real
// references. The result is for display only: writing it back to disk would replace the references
// with the marker. Unset references stay unset.
ZelkConfigFile masked(ZelkConfigFile config) {
  if (config.agent && config.agent->api_key_ref) config.agent->api_key_ref = std::string(kEncrypted);
  if (config.public_ && config.public_->api_token_ref) config.public_->api_token_ref = std::string(kEncrypted);
  return config;
}

std::string_view action_word(ConfigAction action) {
  switch (action) {
    case ConfigAction::kSet:
      return "set";
    case ConfigAction::kGet:
      return "get";
    case ConfigAction::kList:
      return "list";
  }
  return "list";
}

// The key is a view, so the string it points to must outlive the entry. Callers here pass literals
// or the argument's own string.
struct Entry {
  std::string_view key;
  std::optional<std::string> value;
};

// Lays out the success line and one aligned row per value. Unset and empty values get no row, so
// reading an unset key prints the success line alone.
std::string render_text(const std::vector<Entry>& entries) {
  size_t width = 0;
  for (const auto& e : entries) {
    // Only rows that will be printed count towards the width. With just agent.model (11) and
    // agent.api_key (13) set, the width is 13 and the longer public.api_token does not widen the
    // column.
    if (e.value && !e.value->empty()) width = std::max(width, e.key.size());
  }
  std::string out = fmt::format("\n  ✓  {}  {}\n", "config", "success");
  for (const auto& e : entries) {
    if (!e.value || e.value->empty()) continue;
    out += fmt::format("  {:<{}}  {}\n", e.key, width, *e.value);
  }
  return out;
}

std::expected<std::string, ConfigCommandError> finish_json(base::JsonWriter& w) {
  auto text = w.finish();
  if (!text) return std::unexpected(ConfigCommandError{ConfigKind::kSerialize, text.error().message()});
  return std::move(*text);
}

// Shared by get and set. The action word comes from the arguments, so the JSON reply tells the two
// apart.
std::expected<std::string, ConfigCommandError> render_key(const ConfigArgs& args, const std::string& key,
                                                          const std::optional<std::string>& shown) {
  if (!args.json) return render_text({Entry{key, shown}});
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("status", "success").key("config").begin_object();
  w.member("action", action_word(args.action)).member("key", key).key("value");
  // JSON keeps a distinction the text form drops: an unset key is null, an empty value is "".
  if (shown) w.string(*shown);
  else w.null();
  w.end_object().end_object();
  return finish_json(w);
}

std::expected<std::string, ConfigCommandError> render_list(const ConfigArgs& args, const ZelkConfigFile& config) {
  if (args.json) {
    base::JsonWriter w(base::JsonWriter::Style::kPretty);
    w.begin_object().member("status", "success").key("config").begin_object();
    w.member("action", "list").key("values");
    // The writer receives the whole config, so the references must be masked before this call.
    home::write_config_object(w, masked(config));
    w.end_object().end_object();
    return finish_json(w);
  }
  // An agent or public section that exists but has no member set still counts as nothing set, so
  // the members are tested and not just the sections.
  const bool agent_members =
      config.agent && (config.agent->provider || config.agent->model || config.agent->api_key_ref);
  const bool token = config.public_ && config.public_->api_token_ref;
  if (!agent_members && !token) return std::string(kNothingSet);
  std::vector<Entry> entries;
  for (auto [text, key] : {std::pair{"agent.provider", ConfigKey::kAgentProvider},
                           std::pair{"agent.model", ConfigKey::kAgentModel},
                           std::pair{"agent.api_key", ConfigKey::kAgentApiKey},
                           std::pair{"public.api_token", ConfigKey::kPublicApiToken}}) {
    entries.push_back(Entry{text, shown_value(config, key)});
  }
  return render_text(entries);
}

// Reads the config before it checks the arguments, so an unreadable config file is reported even
// when the key is missing too. List returns first and ignores any key or value.
std::expected<std::string, ConfigCommandError> run_config_command(const ConfigArgs& args, const base::Environment& env,
                                                                  const fs::path& cwd) {
  const fs::path home_dir = home::resolve_zelk_home(env, cwd);
  const fs::path config_path = home::config_file_path(home_dir);
  auto config = home::read_config_file(config_path);
  if (!config) return std::unexpected(local(config.error()));

  if (args.action == ConfigAction::kList) return render_list(args, *config);
  if (!args.key) return std::unexpected(usage(kKeyRequired));
  if (args.action == ConfigAction::kSet && !args.value) return std::unexpected(usage(kValueRequired));
  auto key = home::parse_config_key(*args.key);
  if (!key) return std::unexpected(local(key.error()));
  if (args.action == ConfigAction::kGet) return render_key(args, *args.key, shown_value(*config, *key));

  std::string value = *args.value;
  // "-" is special for secret keys only. For any other key it is stored as the literal value.
  if (home::is_secret_config_key(*key) && value == kReadValueFromStdin) {
    auto typed = read_value_from_stdin();
    if (!typed) return std::unexpected(typed.error());
    value = std::move(*typed);
  }
  // Non-secret keys pass through this call as well. It consumes the config that was read, so only
  // the returned one may be used afterwards, and a failure returns before the config file is
  // written.
  auto updated = home::store_local_secret(std::move(*config), *key, value, home_dir);
  if (!updated) return std::unexpected(local(updated.error()));
  if (auto written = home::write_config_file(config_path, *updated); !written)
    return std::unexpected(local(written.error()));
  // Answers from the updated config and not from the argument, so a newly set secret appears as
  // the marker.
  return render_key(args, *args.key, shown_value(*updated, *key));
}

}  // namespace

// Turns the result into an exit status: 64 for usage errors, 1 for other failures. If the reply
// cannot be written the status is 1 as well, although a set has already saved its change by then.
int run_config(const ConfigArgs& args, Io& io) {
  auto cwd = io.current_dir();
  if (!cwd) {
    io.print_error(fmt::format("failed to resolve cwd: {}", base::os_error_text(cwd.error())));
    return 1;
  }
  auto output = run_config_command(args, io.env(), *cwd);
  if (!output) {
    io.print_error(output.error().message());
    return output.error().kind == ConfigKind::kUsage ? 64 : 1;
  }
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
