// "config.json" in the home directory: the managed agent's provider and
// model, and the references of the two sealed secrets. The secrets themselves
// never appear in it. Read by `config`, `login`, the public API token lookup
// and the managed agent; written whole by `config set` and `login`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/home/local_config_error.h"

namespace zelk::base {
class JsonWriter;
}

namespace zelk::home {

struct ZelkAgentConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key_ref;
  friend bool operator==(const ZelkAgentConfig&, const ZelkAgentConfig&) = default;
};

struct ZelkPublicConfig {
  std::optional<std::string> api_token_ref;
  friend bool operator==(const ZelkPublicConfig&, const ZelkPublicConfig&) = default;
};

// An absent section and a section without members are different states: the
// second is written as an empty object.
struct ZelkConfigFile {
  std::optional<ZelkAgentConfig> agent;
  std::optional<ZelkPublicConfig> public_;
  friend bool operator==(const ZelkConfigFile&, const ZelkConfigFile&) = default;
};

// The four keys `config set` accepts.
enum class ConfigKey { kAgentProvider, kAgentModel, kAgentApiKey, kPublicApiToken };

// Reads "config.json" at `path`, in the home directory opened as it stands
// and following no link there (a link is Io naming it). A missing file or
// home is an empty configuration.
// Unknown members are ignored at every level and null reads as absent; a
// section may also be an array of its member values in order. Fails with Io
// (unreadable, not UTF-8), InvalidJson (syntax, duplicate member, wrong type;
// the reader's message with its position) or NotAnObject.
std::expected<ZelkConfigFile, LocalConfigError> read_config_file(const std::filesystem::path& path);

// The document as "config.json" holds it: two-space indentation, members in
// the order agent (provider, model, api_key_ref), public (api_token_ref),
// absent ones left out, and one final line feed.
std::string render_config_file(const ZelkConfigFile& config);
// The same object written as one value into an open document.
void write_config_object(base::JsonWriter& writer, const ZelkConfigFile& config);

// Replaces `path` with the rendered document (a 0600 temporary file renamed
// over it; missing parents are created, as home_files' writes make them).
// Fails with Io.
std::expected<void, LocalConfigError> write_config_file(const std::filesystem::path& path,
                                                        const ZelkConfigFile& config);

// One of "agent.provider", "agent.model", "agent.api_key", "public.api_token",
// matched exactly; anything else is UnsupportedKey carrying the text.
std::expected<ConfigKey, LocalConfigError> parse_config_key(std::string_view text);

// True for the two keys whose values are sealed.
bool is_secret_config_key(ConfigKey key);

// `config` with `key` set to `value` (unchanged, possibly empty). The secret
// keys seal the value below `home` and store the new reference; the old
// sealed file stays. A sealing failure leaves `config` as it was.
std::expected<ZelkConfigFile, LocalConfigError> store_local_secret(ZelkConfigFile config, ConfigKey key,
                                                                   std::string_view value,
                                                                   const std::filesystem::path& home);

}  // namespace zelk::home
