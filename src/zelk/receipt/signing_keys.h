// Ed25519 (RFC 8032, pure, no pre-hashing) over OpenSSL 3: the key pair that
// signs receipts and the check of a signature under a raw public key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::receipt {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;

// A private key derived from a 32-byte seed. Immutable once built and safe to
// share between threads (each call makes its own signing context).
class Ed25519KeyPair {
 public:
  // Builds the key pair; nothing when `seed` is not exactly 32 bytes or the
  // library refuses it.
  static std::optional<Ed25519KeyPair> from_seed(std::string_view seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The 64-byte deterministic signature of `message`; throws std::bad_alloc
  // when memory runs short.
  std::string sign(std::string_view message) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  Ed25519PublicKey public_key_{};
};

// A public key made ready once for many checks: setting up the library's
// verification context costs about a fifth of a verification, so a verifier
// that checks a whole store prepares each trusted key only once. Immutable
// and safe to share between threads.
class Ed25519VerifyKey {
 public:
  // Nothing when `key` is not 32 bytes; throws std::bad_alloc when memory
  // runs short, so that a shortage is never taken for a bad key.
  static std::optional<Ed25519VerifyKey> from_bytes(std::string_view key);
  // True exactly when `signature` (64 bytes) is a valid signature of
  // `message`; throws std::bad_alloc when memory runs short.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Starts the cryptography library and sets up, in its default context, all
// that Ed25519 keys and signatures and SHA-256 need; what was set up is held
// for the life of the process. The library sets its default context up
// lazily, on first use, and one whose set-up ran short of memory is left
// half made for good: a program that signs from many threads calls this
// first, from one. False when anything could not be set up; a later call
// tries again what failed.
bool prepare_signing_library();

// True exactly when `signature` (64 bytes) is a valid Ed25519 signature of
// `message` under the 32-byte `public_key`; any other length is false.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Overwrites a buffer that held key material, in a way the compiler cannot drop.
void wipe_secret(std::string& secret);

}  // namespace zelk::receipt
