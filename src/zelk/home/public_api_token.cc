/*
 * Tries the tokens given directly before it opens the home, so a damaged "config.json" does not
 * fail a command that was handed a token.
 */
#include "zelk/home/public_api_token.h"

#include "zelk/base/unicode.h"
#include "zelk/home/config_file.h"
#include "zelk/home/sealed_secret.h"
#include "zelk/home/zelk_home.h"

namespace zelk::home {

std::expected<std::optional<std::string>, LocalConfigError> resolve_public_api_token(
    std::optional<std::string_view> explicit_token, const base::Environment& env, const std::filesystem::path& cwd) {
  for (std::optional<std::string_view> candidate : {explicit_token, env.text("ZELK_PUBLIC_API_TOKEN")}) {
    if (!candidate) continue;
    std::string_view trimmed = base::trim_unicode(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::filesystem::path home = resolve_zelk_home(env, cwd);
  auto config = read_config_file(config_file_path(home));
  if (!config) return std::unexpected(config.error());
  if (!config->public_ || !config->public_->api_token_ref) return std::nullopt;
  // Blanks have to go before the lookup, since is_local_secret_reference compares the exact length
  // and would refuse them.
  std::string_view reference = base::trim_unicode(*config->public_->api_token_ref);
  if (reference.empty()) return std::nullopt;
  auto secret = read_local_secret(home, LocalSecret::kPublicApiToken, reference);
  if (!secret) return std::unexpected(secret.error());
  std::string_view token = base::trim_unicode(*secret);
  // A blank secret is reported as no token and not as an error, just like a "config.json" that
  // names none.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace zelk::home
