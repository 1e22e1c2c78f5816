#include "zelk/base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>
#include <new>

namespace zelk::base {

namespace {

// Writes the two hex digits of each byte at `out`.
void put_hex(std::span<const uint8_t> bytes, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 15];
  }
}

// Fetched once: naming the algorithm on every call makes the library look it
// up again each time.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    init_crypto_library();
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

bool init_crypto_library() {
  // The library runs each part of its start once, and a part that failed
  // stays failed: so does this answer.
  static const bool started =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                              OPENSSL_INIT_NO_ATEXIT,
                          nullptr) == 1;
  return started;
}

void load_certificate_digest_names() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_crypto_library();
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512(), EVP_sha512_224(),
                             EVP_sha512_256(), EVP_sha3_224(), EVP_sha3_256(), EVP_sha3_384(), EVP_sha3_512()}) {
      EVP_add_digest(md);
    }
  });
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  put_hex(bytes, out.data());
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Hashing fails only when the library cannot allocate its context: that is
// thrown as such, never handed on as a digest of zeros.
std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1) throw std::bad_alloc();
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

void Sha256Hasher::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::array<uint8_t, 32> Sha256Hasher::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_prefixed_hex(std::string_view bytes) { return sha256_prefixed_hex(sha256(bytes)); }

std::string sha256_prefixed_hex(const std::array<uint8_t, 32>& hash) {
  std::string out(kSha256Prefix.size() + 2 * hash.size(), '\0');
  kSha256Prefix.copy(out.data(), kSha256Prefix.size());
  put_hex(hash, out.data() + kSha256Prefix.size());
  return out;
}

bool is_sha256_digest_string(std::string_view text) {
  if (text.size() != kSha256Prefix.size() + 64 || !text.starts_with(kSha256Prefix)) return false;
  for (char c : text.substr(kSha256Prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zelk::base
