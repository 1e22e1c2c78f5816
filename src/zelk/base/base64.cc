/*
 * Converts between raw bytes and base64 text in two alphabets. One encoder and one decoder do the
 * work; the public functions choose the alphabet or lookup table and deal with padding, which is
 * stripped before the decoder runs. Refused text gives an empty optional, so empty input, which
 * decodes to an empty string, stays distinct from failure.
 */
#include "zelk/base/base64.h"

#include <array>
#include <cstdint>

namespace zelk::base {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kInvalid;
  // A plain char may be signed, so the cast keeps the index within 0..255.
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The 8 bits left fill two characters, the last ending in four zero bits: "f" (0x66) gives 25
    // and 32, so "Zg".
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes data characters only (no padding). A final group of one character
// cannot carry a byte; the bits of the last character that hold no data must
// be zero so that every byte string has exactly one encoding.
std::optional<std::string> decode_data(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    // At most 6 bits are pending before each character, so older bits can shift out of the
    // unsigned value without harm.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "Zh" leaves four bits pending, and h is 33 with low bits 0001, so it is refused; g is 32 and
  // passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::optional<std::string> base64url_decode_unpadded(std::string_view text) { return decode_data(text, kUrlTable); }

std::optional<std::string> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A third "=" is left in the data part, where the table refuses it.
  return decode_data(text.substr(0, text.size() - pad), kStandardTable);
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
  // Text both decoders accept holds just letters and digits in whole groups of four, which mean
  // the same in either alphabet, so the order cannot change the result.
  if (auto bytes = base64url_decode_unpadded(text)) return bytes;
  return base64_decode_padded(text);
}

}  // namespace zelk::base
