#include "zelk/receipt/signing_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>
#include <new>

#include "zelk/base/digest.h"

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

// Each call copies a context set up once at construction; copying skips the
// algorithm fetch and key set-up that a fresh context pays every time.
// Copying a prepared context fails only when memory runs short, which is
// said as such: never as a bad key or a signature that does not verify.
MdCtxPtr copy_context(const MdCtxPtr& prepared) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), prepared.get()) != 1) throw std::bad_alloc();
  return ctx;
}

}  // namespace

bool prepare_signing_library() {
  if (!base::init_crypto_library()) return false;
  // The default context is set up on its first use, once: one whose set-up
  // failed is handed out all the same, without its lock, to crash the next
  // user. Asked for here first, such a failure is seen (and stays so).
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) return false;
  static std::mutex preparing;
  // Held, never freed: the library keeps what it has fetched set up.
  static EVP_KEYMGMT* keys = nullptr;
  static EVP_SIGNATURE* signatures = nullptr;
  static EVP_MD* sha256 = nullptr;
  std::lock_guard lock(preparing);
  if (keys == nullptr) keys = EVP_KEYMGMT_fetch(nullptr, "ED25519", nullptr);
  if (signatures == nullptr) signatures = EVP_SIGNATURE_fetch(nullptr, "ED25519", nullptr);
  if (sha256 == nullptr) sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return keys != nullptr && signatures != nullptr && sha256 != nullptr;
}

struct Ed25519KeyPair::Impl {
  PkeyPtr key;
  MdCtxPtr sign;
};

std::optional<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return std::nullopt;
  base::init_crypto_library();
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
  if (!key) return std::nullopt;
  Ed25519KeyPair pair;
  size_t len = pair.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key_.data(), &len) != 1 || len != kEd25519PublicKeySize)
    return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->sign.reset(EVP_MD_CTX_new());
  if (!impl->sign || EVP_DigestSignInit(impl->sign.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  impl->key = std::move(key);
  pair.impl_ = std::move(impl);
  return pair;
}

std::string Ed25519KeyPair::sign(std::string_view message) const {
  std::string signature(kEd25519SignatureSize, '\0');
  MdCtxPtr ctx = copy_context(impl_->sign);
  size_t len = signature.size();
  // Ed25519 signing with a valid key only fails on allocation failure.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes_of(message),
                     message.size()) != 1)
    throw std::bad_alloc();
  signature.resize(len);
  return signature;
}

struct Ed25519VerifyKey::Impl {
  PkeyPtr key;
  MdCtxPtr verify;
};

std::optional<Ed25519VerifyKey> Ed25519VerifyKey::from_bytes(std::string_view key) {
  if (key.size() != kEd25519PublicKeySize) return std::nullopt;
  base::init_crypto_library();
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key), key.size()));
  impl->verify.reset(EVP_MD_CTX_new());
  // The library takes every 32-byte public key: it refuses one only when
  // memory runs short.
  if (!impl->key || !impl->verify ||
      EVP_DigestVerifyInit(impl->verify.get(), nullptr, nullptr, nullptr, impl->key.get()) != 1)
    throw std::bad_alloc();
  Ed25519VerifyKey prepared;
  prepared.impl_ = std::move(impl);
  return prepared;
}

bool Ed25519VerifyKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  MdCtxPtr ctx = copy_context(impl_->verify);
  // Verifying answers 0 for a signature that does not match, and also when
  // one of its allocations fails: the latter is a shortage, said as such.
  const unsigned long long failed_before = base::crypto_allocation_failures();
  if (EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1)
    return true;
  if (base::crypto_allocation_failures() != failed_before) throw std::bad_alloc();
  return false;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key = Ed25519VerifyKey::from_bytes(public_key);
  return key && key->verify(message, signature);
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zelk::receipt
