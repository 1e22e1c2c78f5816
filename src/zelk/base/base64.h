// Base64 of RFC 4648 in the two forms the system exchanges: the URL-safe
// alphabet without padding and the standard alphabet with canonical padding.
// Decoding is strict: no white space, no stray padding, unused bits zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::base {

// Encodes bytes with the URL-safe alphabet ("-", "_") and no padding.
std::string base64url_encode(std::string_view bytes);

// Encodes bytes with the standard alphabet ("+", "/") and "=" padding.
std::string base64_encode(std::string_view bytes);

// Decodes URL-safe base64 without padding; nothing when the text holds any
// character outside that alphabet ("=" included), has an impossible length,
// or leaves non-zero bits in its last character.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);

// Decodes standard base64 whose length is a multiple of four and whose "="
// padding exactly completes the last group; nothing otherwise.
std::optional<std::string> base64_decode_padded(std::string_view text);

// The decoding rule of signing material and signature values: URL-safe
// without padding first, then standard with canonical padding; nothing when
// both refuse the text.
std::optional<std::string> decode_base64_lenient(std::string_view text);

}  // namespace zelk::base
