// Which token a client of the hosted public API presents: the command's own
// value, else ZELK_PUBLIC_API_TOKEN, else the token `login` sealed into the
// home. The first two are only read, never stored.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/home/local_config_error.h"

namespace zelk::home {

// The first non-blank of `explicit_token` and ZELK_PUBLIC_API_TOKEN, trimmed;
// else the sealed secret named by `api_token_ref` of "config.json" in the home
// resolved from `env` and `cwd`, trimmed. No reference, or a sealed token blank
// after trimming, is no token. Fails only when "config.json" or the sealed
// secret cannot be read.
std::expected<std::optional<std::string>, LocalConfigError> resolve_public_api_token(
    std::optional<std::string_view> explicit_token, const base::Environment& env, const std::filesystem::path& cwd);

}  // namespace zelk::home
