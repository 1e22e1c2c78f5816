// Classifiers over environment-variable names and command lines that the
// admission rules, the definition parser and the process runner share, so the
// whole system draws the line between ordinary and reserved names in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::kernel {

// The prefix of the receipt-signing variables (key id, seed, issuer type):
// every name under it is reserved, and the signer strips them all once read.
inline constexpr std::string_view kReceiptSigningEnvPrefix = "ZELK_RECEIPT_SIGN_";

// True when `name` is one of the system's reserved, secret-bearing variables:
// any `ZELK_RECEIPT_SIGN_*` name, a `ZELK_*` name holding a secret word
// (SECRET, TOKEN, PASSWORD, API_KEY, PRIVATE_KEY, ACCESS_KEY, SIGNING_KEY,
// CREDENTIAL, SEED), or one of the two hosted-configuration variables that
// carry credentials without such a word. ASCII letter case is ignored.
bool is_secret_like_env_name(std::string_view name);

// True for every name `is_secret_like_env_name` accepts and for any other
// name holding one of its secret words: a provider's API key, a token kept
// for another program. The children zelk hands its own environment (dev
// tools and their git) must not inherit those; a fixture passes what it
// needs through its own `env`. ASCII letter case is ignored.
bool names_secret_material(std::string_view name);

// True when `name` belongs to the operator, so a fixture or harness case may
// not set it: every secret-like name, the sandbox and private-network
// switches (`ZELK_SANDBOX_*`, `*_ALLOW_PRIVATE_NETWORK`), the provider grant
// pair, `ZELK_REGISTRY_*`, `ZELK_OFFICIAL_SKILLS_DIR`,
// `ZELK_PUBLIC_API_BASE_URL`, `*_ALLOW_LOCAL_API`, `ZELK_RECEIPT_VERIFY_*`,
// `ZELK_EFFECT_STATE_PATH` and `ZELK_PAYMENT_*`. ASCII letter case is ignored.
bool is_operator_only_env_name(std::string_view name);

// A command line that hands program text to an interpreter instead of a file.
struct InlineCodeUse {
  std::string program;   // normalised program name, e.g. "python3.12" or "node"
  std::string argument;  // the argument carrying the code, trimmed ("cmd" flags lower-cased)
};

// Looks for inline code in `command` run with `args` (an `env` prefix is
// followed through). Nothing when there is no command or no such use.
std::optional<InlineCodeUse> detect_inline_code(const std::optional<std::string>& command,
                                                const std::vector<std::string>& args);

}  // namespace zelk::kernel
