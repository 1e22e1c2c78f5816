/*
 * Settles the provider, the model and the key in that order and returns no configuration at the
 * first one that is empty after trimming. The config file is read before all three, so its error
 * takes precedence over whatever the environment holds. The provider has to be known before the
 * key, since it names one of the variables searched. The sealed secret is opened last, once
 * provider and model are known.
 */
#include "zelk/adapters/agent_config.h"

#include <string_view>

#include "zelk/base/unicode.h"
#include "zelk/home/config_file.h"
#include "zelk/home/sealed_secret.h"
#include "zelk/home/zelk_home.h"

namespace zelk::adapters {
namespace {

// The value trimmed of white space; values that are not UTF-8 are read lossily.
std::string trimmed_setting(std::string_view raw) { return std::string(base::trim_unicode(base::utf8_lossy(raw))); }

// The environment's value of `name` when set, else the file's, else nothing.
std::optional<std::string> agent_setting(const base::Environment& env, std::string_view name,
                                   const std::optional<std::string>& from_file) {
  // A variable that is set but blank still wins: " " hides the file's value, and the caller then
  // trims it to nothing.
  if (auto value = env.get(name)) return std::string(*value);
  return from_file;
}

}  // namespace

std::expected<std::optional<ManagedAgentConfig>, home::LocalConfigError> load_managed_agent_config(
    const base::Environment& env, const std::filesystem::path& directory) {
  const std::filesystem::path home_dir = home::resolve_zelk_home(env, directory);
  auto file = home::read_config_file(home::config_file_path(home_dir));
  if (!file) return std::unexpected(file.error());
  const home::ZelkAgentConfig agent = file->agent.value_or(home::ZelkAgentConfig{});

  auto provider = agent_setting(env, "ZELK_AGENT_PROVIDER", agent.provider);
  if (!provider) return std::nullopt;
  ManagedAgentConfig config;
  config.provider = base::to_lower_unicode(trimmed_setting(*provider));
  if (config.provider.empty()) return std::nullopt;

  auto model = agent_setting(env, "ZELK_AGENT_MODEL", agent.model);
  if (!model) return std::nullopt;
  config.model = trimmed_setting(*model);
  if (config.model.empty()) return std::nullopt;

  auto key = env.get("ZELK_AGENT_API_KEY");
  // The provider is already trimmed and lower-cased here, so " OpenAI " looks up OPENAI_API_KEY.
  if (!key) key = env.get(base::to_upper_unicode(config.provider) + "_API_KEY");
  if (key) config.api_key = trimmed_setting(*key);
  // Tests the trimmed key, not whether a variable was found, so a blank variable falls through to
  // the sealed secret.
  if (config.api_key.empty() && agent.api_key_ref && !agent.api_key_ref->empty()) {
    auto secret = home::read_local_secret(home_dir, home::LocalSecret::kAgentKey, *agent.api_key_ref);
    if (!secret) return std::unexpected(secret.error());
    config.api_key = trimmed_setting(*secret);
  }
  if (config.api_key.empty()) return std::nullopt;
  return config;
}

}  // namespace zelk::adapters
