#include "zelk/kernel/env_names.h"

#include <array>

namespace zelk::kernel {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool is_secret_like_env_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string upper = ascii_upper(name);
  if (upper.starts_with("ZELK_RECEIPT_SIGN_")) return true;
  if (!upper.starts_with("ZELK_")) return false;
  // These two hold credential material in JSON without naming it.
  if (upper == "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON" || upper == "ZELK_HOSTED_CREDENTIAL_HANDLES_JSON") {
    return true;
  }
  static constexpr std::array<std::string_view, 9> kSecretWords = {
      "SECRET", "TOKEN", "PASSWORD", "API_KEY", "PRIVATE_KEY", "ACCESS_KEY", "SIGNING_KEY", "CREDENTIAL", "SEED"};
  for (std::string_view word : kSecretWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zelk::kernel
