#include "zelk/receipt/signing_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zelk::receipt {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

struct Ed25519KeyPair::Impl {
  PkeyPtr key;
};

std::optional<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
  if (!key) return std::nullopt;
  Ed25519KeyPair pair;
  size_t len = pair.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key_.data(), &len) != 1 || len != kEd25519PublicKeySize)
    return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  pair.impl_ = std::move(impl);
  return pair;
}

std::string Ed25519KeyPair::sign(std::string_view message) const {
  std::string signature(kEd25519SignatureSize, '\0');
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = signature.size();
  // Ed25519 signing with a valid key only fails on allocation failure; an
  // empty result then fails every verification instead of passing one.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes_of(message),
                     message.size()) != 1)
    return {};
  signature.resize(len);
  return signature;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zelk::receipt
