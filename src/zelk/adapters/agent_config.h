// Which model provider, model and API key the managed agent uses: each from
// the environment map first, then from the home's "config.json" (the key from
// the sealed local secret it names). Missing or blank values are no failure:
// the managed agent is then simply not configured and acts stay pending.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zelk/base/environment.h"
#include "zelk/home/local_config_error.h"

namespace zelk::adapters {

struct ManagedAgentConfig {
  std::string provider;  // trimmed and lower-cased
  std::string model;     // trimmed
  std::string api_key;   // trimmed; never written anywhere or shown in a text
};

// Reads the configuration afresh from `env` (the run's map) and the home
// resolved from it with `directory` (the skill directory) as base. Provider:
// ZELK_AGENT_PROVIDER, else agent.provider. Model: ZELK_AGENT_MODEL, else
// agent.model. Key: ZELK_AGENT_API_KEY when set (blank included), else
// "<PROVIDER>_API_KEY", and only when neither gives a key, the sealed secret
// agent.api_key_ref. Nothing when a value is missing or blank. Fails when
// "config.json" exists but cannot be read (even if the environment supplies
// everything) and when the secret it names cannot be opened.
std::expected<std::optional<ManagedAgentConfig>, home::LocalConfigError> load_managed_agent_config(
    const base::Environment& env, const std::filesystem::path& directory);

}  // namespace zelk::adapters
