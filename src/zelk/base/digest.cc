#include "zelk/base/digest.h"

#include <openssl/evp.h>

namespace zelk::base {

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_prefixed_hex(std::string_view bytes) {
  std::string out(kSha256Prefix);
  out += sha256_hex(bytes);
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
