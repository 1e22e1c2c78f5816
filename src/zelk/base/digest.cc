#include "zelk/base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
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

// The library's allocator, wrapped to count the allocations that fail on
// each thread: many of its calls answer a shortage with the same "no" they
// give for a bad input. What allocated before (the plain C allocator unless
// someone installed their own) still does: a null "next" is the plain one,
// with the library's own handling of zero bytes.
thread_local unsigned long long failed_crypto_allocations = 0;
CRYPTO_malloc_fn next_malloc = nullptr;
CRYPTO_realloc_fn next_realloc = nullptr;
CRYPTO_free_fn next_free = nullptr;

void* counting_malloc(size_t size, const char* file, int line) {
  void* memory = next_malloc != nullptr ? next_malloc(size, file, line) : size == 0 ? nullptr : std::malloc(size);
  if (memory == nullptr && size != 0) ++failed_crypto_allocations;
  return memory;
}

void counting_free(void* memory, const char* file, int line) {
  if (next_free != nullptr) {
    next_free(memory, file, line);
  } else {
    std::free(memory);
  }
}

void* counting_realloc(void* memory, size_t size, const char* file, int line) {
  if (next_realloc == nullptr) {
    if (memory == nullptr) return counting_malloc(size, file, line);
    if (size == 0) {
      counting_free(memory, file, line);
      return nullptr;
    }
  }
  void* moved = next_realloc != nullptr ? next_realloc(memory, size, file, line) : std::realloc(memory, size);
  if (moved == nullptr && size != 0) ++failed_crypto_allocations;
  return moved;
}

// The library takes an allocator only before its first allocation; after
// that, failures go uncounted and shortages read as the answers they mimic.
void count_failed_crypto_allocations() {
  CRYPTO_malloc_fn current_malloc = nullptr;
  CRYPTO_realloc_fn current_realloc = nullptr;
  CRYPTO_free_fn current_free = nullptr;
  CRYPTO_get_mem_functions(&current_malloc, &current_realloc, &current_free);
  if (current_malloc == counting_malloc) return;
  next_malloc = current_malloc == CRYPTO_malloc ? nullptr : current_malloc;
  next_realloc = current_realloc == CRYPTO_realloc ? nullptr : current_realloc;
  next_free = current_free == CRYPTO_free ? nullptr : current_free;
  (void)CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free);
}

}  // namespace

bool init_crypto_library() {
  // The library runs each part of its start once, and a part that failed
  // stays failed: so does this answer.
  static const bool started = [] {
    count_failed_crypto_allocations();
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                   OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                   OPENSSL_INIT_NO_ATEXIT,
                               nullptr) == 1;
  }();
  return started;
}

unsigned long long crypto_allocation_failures() { return failed_crypto_allocations; }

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

// The digest is asked for first: it starts the library before the library
// allocates anything.
Sha256Hasher::Sha256Hasher() : ctx_(nullptr) {
  const EVP_MD* md = sha256_md();
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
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
