/*
 * Turns the JSON document on disk into a ZelkConfigFile and back, and applies single settings to
 * one in memory. Reading takes bounded text from home_files and parses it twice: once untyped, to
 * settle syntax and the top-level shape, and once through the three record specs. Writing is
 * spelled out by hand, so a member added to a struct needs a place both in its spec and in
 * write_config_object. store_local_secret only returns a changed configuration; saving it takes a
 * separate write_config_file call.
 */
#include "zelk/home/config_file.h"

#include <array>

#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/home/home_files.h"
#include "zelk/home/sealed_secret.h"

namespace zelk::home {

using base::optional;

// The unnamed pointer only selects the overload by type. Member order is part of the format,
// because a section given as an array is read by position: ["p", "m", null] sets provider and
// model and leaves the reference absent.
const base::RecordSpec<ZelkAgentConfig>& json_record_spec(const ZelkAgentConfig*) {
  static const base::RecordSpec<ZelkAgentConfig> spec(
      "struct ZelkAgentConfig",
      {optional<&ZelkAgentConfig::provider>("provider"), optional<&ZelkAgentConfig::model>("model"),
       optional<&ZelkAgentConfig::api_key_ref>("api_key_ref")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<ZelkPublicConfig>& json_record_spec(const ZelkPublicConfig*) {
  static const base::RecordSpec<ZelkPublicConfig> spec(
      "struct ZelkPublicConfig", {optional<&ZelkPublicConfig::api_token_ref>("api_token_ref")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<ZelkConfigFile>& json_record_spec(const ZelkConfigFile*) {
  static const base::RecordSpec<ZelkConfigFile> spec(
      "struct ZelkConfigFile",
      {optional<&ZelkConfigFile::agent>("agent"), optional<&ZelkConfigFile::public_>("public")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

namespace {

// Far above any real configuration; keeps a planted huge file from being
// read whole.
constexpr size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// Indexed by the numeric value of ConfigKey, so the order must match the enumerators:
// "agent.api_key" at index 2 becomes kAgentApiKey. A new key needs an entry in both places.
constexpr std::array<std::string_view, 4> kKeyTexts = {"agent.provider", "agent.model", "agent.api_key",
                                                       "public.api_token"};

// Creates the section only when it is absent, so setting one member keeps the others. The
// reference points into `config` and must not outlive it.
ZelkAgentConfig& agent_section(ZelkConfigFile& config) {
  if (!config.agent) config.agent.emplace();
  return *config.agent;
}

ZelkPublicConfig& public_section(ZelkConfigFile& config) {
  if (!config.public_) config.public_.emplace();
  return *config.public_;
}

// Presence decides, not content: an empty string is still written as a member.
void write_optional(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.member(key, *value);
}

}  // namespace

std::expected<ZelkConfigFile, LocalConfigError> read_config_file(const std::filesystem::path& path) {
  auto home = open_existing_home_directory(path.parent_path());
  if (!home) return std::unexpected(LocalConfigError::io(std::move(home.error())));
  // Absence sits inside a successful result, apart from failure. An existing but empty file is
  // neither: its text goes on to the parser and ends as InvalidJson.
  if (!*home) return ZelkConfigFile{};
  auto text = read_home_text(**home, path.filename().string(), kMaxConfigFileBytes);
  if (!text) return std::unexpected(LocalConfigError::io(std::move(text.error())));
  if (!*text) return ZelkConfigFile{};
  // The untyped pass comes first because the record reader also takes arrays, so a top-level array
  // could otherwise be treated as a record instead of being reported as NotAnObject.
  auto value = base::deserialize_json_value(**text);
  if (!value) return std::unexpected(LocalConfigError::invalid_json(path.string(), value.error().to_string()));
  if (!value->is_object()) return std::unexpected(LocalConfigError::not_an_object(path.string()));
  // Reads the text again, not the parsed value, so a wrong type is reported with its line and
  // column.
  auto config = base::read_json_text<ZelkConfigFile>(**text);
  if (!config) return std::unexpected(LocalConfigError::invalid_json(path.string(), config.error().to_string()));
  return std::move(*config);
}

// Leaves the document open; finishing it is up to whoever owns the writer. Unknown members were
// dropped on reading, so reading a file and writing it back loses them.
void write_config_object(base::JsonWriter& w, const ZelkConfigFile& config) {
  w.begin_object();
  if (config.agent) {
    w.key("agent").begin_object();
    write_optional(w, "provider", config.agent->provider);
    write_optional(w, "model", config.agent->model);
    write_optional(w, "api_key_ref", config.agent->api_key_ref);
    w.end_object();
  }
  if (config.public_) {
    w.key("public").begin_object();
    write_optional(w, "api_token_ref", config.public_->api_token_ref);
    w.end_object();
  }
  w.end_object();
}

std::string render_config_file(const ZelkConfigFile& config) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  write_config_object(w, config);
  // Only texts are written, so the writer cannot fail.
  return w.finish().value_or(std::string());
}

std::expected<void, LocalConfigError> write_config_file(const std::filesystem::path& path,
                                                        const ZelkConfigFile& config) {
  if (auto written = write_private_file(path, render_config_file(config)); !written)
    return std::unexpected(LocalConfigError::io(written.error()));
  return {};
}

std::expected<ConfigKey, LocalConfigError> parse_config_key(std::string_view text) {
  for (size_t i = 0; i < kKeyTexts.size(); ++i) {
    if (text == kKeyTexts[i]) return static_cast<ConfigKey>(i);
  }
  return std::unexpected(LocalConfigError::unsupported_key(std::string(text)));
}

bool is_secret_config_key(ConfigKey key) { return key == ConfigKey::kAgentApiKey || key == ConfigKey::kPublicApiToken; }

std::expected<ZelkConfigFile, LocalConfigError> store_local_secret(ZelkConfigFile config, ConfigKey key,
                                                                   std::string_view value,
                                                                   const std::filesystem::path& home) {
  switch (key) {
    case ConfigKey::kAgentProvider:
      agent_section(config).provider = std::string(value);
      break;
    case ConfigKey::kAgentModel:
      agent_section(config).model = std::string(value);
      break;
    case ConfigKey::kAgentApiKey: {
      // Sealing comes before agent_section, so a failure creates no empty section. On success the
      // sealed file already exists while no saved configuration names it yet.
      auto reference = seal_local_secret(home, value, LocalSecret::kAgentKey);
      if (!reference) return std::unexpected(reference.error());
      agent_section(config).api_key_ref = std::move(*reference);
      break;
    }
    case ConfigKey::kPublicApiToken: {
      // The kind must match the member filled below, since a reference is later read back by kind.
      auto reference = seal_local_secret(home, value, LocalSecret::kPublicApiToken);
      if (!reference) return std::unexpected(reference.error());
      public_section(config).api_token_ref = std::move(*reference);
      break;
    }
  }
  return config;
}

}  // namespace zelk::home
