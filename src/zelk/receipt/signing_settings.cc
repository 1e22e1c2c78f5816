/*
 * Builds the production receipt signer from three environment settings and removes those settings
 * from the given map and the process. Loading checks that the settings are present, then the
 * issuer type, then the seed, and stops at the first failure; on success it pairs the signer with
 * a verifier that holds the same public key. Taking a signer has to load before it strips, because
 * stripping deletes what loading reads.
 */
#include "zelk/receipt/signing_settings.h"

#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/base64.h"
#include "zelk/base/environment_secrets.h"
#include "zelk/base/unicode.h"
#include "zelk/kernel/env_names.h"

// Declared at global scope so that it names the C library's variable, not a new one inside the
// namespace.
extern char** environ;

namespace zelk::receipt {
namespace {

// Returns a copy because the trimmed view may point into `value`, which ends with this call.
std::optional<std::string> setting(const base::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = base::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ReceiptSigningError error(ReceiptSigningError::Kind kind) { return ReceiptSigningError{kind}; }

}  // namespace

ReceiptSigningContext ConfiguredReceiptSigner::context() const {
  ReceiptSigningContext ctx;
  ctx.signer = signer;
  ctx.verifier = verifier;
  // Makes the context refuse "sig:" values even for a local issuer.
  ctx.production = true;
  return ctx;
}

TrustedReceiptKey copy_signer_key_identity(std::string_view kid, const Ed25519KeyPair& key) {
  return TrustedReceiptKey{std::string(kid), std::string(key.public_key().begin(), key.public_key().end())};
}

std::expected<ConfiguredReceiptSigner, ReceiptSigningError> load_receipt_signer(const base::Environment& env) {
  using K = ReceiptSigningError::Kind;
  auto kid = setting(env, kSignKidVar);
  auto seed_text = setting(env, kSignSeedVar);
  auto type_text = setting(env, kSignIssuerTypeVar);
  if (!kid && !seed_text && !type_text) return std::unexpected(error(K::kSigningSettingsMissing));
  // Only a missing type beside a key id and a seed has its own error; a key id alone, say, falls
  // through to the incomplete one.
  if (kid && seed_text && !type_text) return std::unexpected(error(K::kIssuerTypeMissing));
  if (!kid || !seed_text || !type_text) return std::unexpected(error(K::kSigningSettingsIncomplete));

  ReceiptIssuerType type;
  // Matched exactly, so "Hosted" is refused, and judged before the seed is decoded.
  if (*type_text == "hosted") {
    type = ReceiptIssuerType::kHosted;
  } else if (*type_text == "ci") {
    type = ReceiptIssuerType::kCi;
  } else {
    return std::unexpected(error(K::kIssuerTypeUnsupported));
  }

  auto seed = base::decode_base64_lenient(*seed_text);
  // Wiped before the decode result is tested, so the refusal below leaves this buffer cleared as
  // well.
  wipe_secret(*seed_text);
  if (!seed) return std::unexpected(error(K::kSignerKeyMaterialMalformed));
  // Noted now because wiping empties the seed, after which its size would read 0.
  const bool seed_sized = seed->size() == kEd25519SeedSize;
  auto key = Ed25519KeyPair::from_seed(*seed);
  wipe_secret(*seed);
  // Every 32-byte seed is a key: the library refuses one only when it cannot
  // allocate, and that says nothing about the key.
  if (!key) return std::unexpected(error(seed_sized ? K::kSignerKeyOutOfMemory : K::kSignerKeyMaterialMalformed));

  std::string key_bytes(key->public_key().begin(), key->public_key().end());
  // Neither text can be empty: setting() turns a blank key id into nothing, and the hash carries
  // its prefix.
  ReceiptIssuer issuer{type, NonEmptyString::of(*kid), NonEmptyString::of(public_key_sha256(key_bytes))};

  ConfiguredReceiptSigner configured;
  // Built before the signer, whose construction moves the key away.
  configured.verifier = std::make_shared<TrustedKeyReceiptVerifier>(
      std::vector<TrustedReceiptKey>{copy_signer_key_identity(*kid, *key)});
  configured.signer = std::make_shared<Ed25519ReceiptSigner>(std::move(issuer), std::move(*key));
  return configured;
}

void strip_receipt_signing_env(base::Environment& env) {
  // Names are gathered first, since erasing inside the loop could upset the iteration over the
  // map.
  std::vector<std::string> doomed;
  for (const auto& [name, value] : env.vars())
    if (std::string_view(name).starts_with(kernel::kReceiptSigningEnvPrefix)) doomed.push_back(name);
  for (const auto& name : doomed) env.erase(name);
}

void strip_receipt_signing_process_env() {
  std::vector<std::string> doomed;
  // unsetenv shifts the entries of this array, so it must not run during the walk. The array
  // itself may be null, as after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(kernel::kReceiptSigningEnvPrefix)) continue;
    doomed.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : doomed) ::unsetenv(name.c_str());
}

void hide_receipt_signing_process_env() {
  // Unsetting drops the entries but need not clear their bytes in the starting block, hence the
  // second step.
  strip_receipt_signing_process_env();
  // Without a readable /proc the block cannot be found, and then no process
  // that shares this view of /proc can read it either.
  (void)base::hide_environment_secrets([](std::string_view name) { return name.starts_with(kernel::kReceiptSigningEnvPrefix); });
}

std::expected<ConfiguredReceiptSigner, ReceiptSigningError> take_receipt_signer(base::Environment& env) {
  auto signer = load_receipt_signer(env);
  strip_receipt_signing_env(env);
  hide_receipt_signing_process_env();
  return signer;
}

}  // namespace zelk::receipt
