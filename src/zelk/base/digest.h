// SHA-256 digests in the system's text forms: 64 lowercase hex digits, and
// the Sha256DigestString "sha256:<hex>" used for every content address.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zelk::base {

inline constexpr std::string_view kSha256Prefix = "sha256:";

// Starts the cryptography library the way this program uses it, before
// anything else touches it: no configuration file (whose name the
// environment could choose, to a program that often runs as root), no
// tables of every legacy cipher and digest name, no error texts, and no
// clean-up at exit. Most of what loading a signer cost was this start-up.
// Safe to call from any thread any number of times. False when the library
// could not start (it ran short of memory): it never will in this process.
bool init_crypto_library();

// How many of the cryptography library's allocations have failed on the
// calling thread, counted from init_crypto_library on (when it was the first
// to start the library; else none are). Many of the library's calls answer a
// shortage with the "no" they give a bad input: read before and after such a
// call, this tells the two apart.
unsigned long long crypto_allocation_failures();

// Adds the digests certificates are signed with (SHA-1, the SHA-2 and SHA-3
// families) to the name table init_crypto_library leaves out: TLS
// certificate checks look the signature's digest up there and refuse a
// certificate whose digest is missing. Only TLS users pay for it. Safe to
// call from any thread any number of times.
void load_certificate_digest_names();

// Bytes as lowercase hexadecimal, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// The 32-byte SHA-256 of exactly the given bytes. Like every hashing here,
// throws std::bad_alloc when memory runs short, and fails in no other way.
std::array<uint8_t, 32> sha256(std::string_view bytes);
// The 64 hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by sha256_hex(bytes).
std::string sha256_prefixed_hex(std::string_view bytes);
// "sha256:" followed by the hex digits of a finished hash.
std::string sha256_prefixed_hex(const std::array<uint8_t, 32>& hash);

// SHA-256 fed piece by piece. A copy carries the state so far, so texts that
// share a start hash it once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  void update(std::string_view bytes);
  // The hash of everything given; the hasher is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  evp_md_ctx_st* ctx_;
};
// True when `text` is "sha256:" followed by 64 lowercase hex digits.
bool is_sha256_digest_string(std::string_view text);

}  // namespace zelk::base
