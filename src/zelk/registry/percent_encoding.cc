/*
 * Both encoders run one shared loop and differ only in the set of bytes they keep, so their output
 * differs for characters such as "!" and ".". Decoding works in three steps: undo the escapes,
 * check that the bytes form UTF-8, then refuse results that would act as a path instead of a
 * single name. The checks need the decoded text, so their order matters.
 */
#include "zelk/registry/percent_encoding.h"

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::registry {
namespace {

bool is_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  // Bytes are taken unsigned so that those above 0x7F format as two digits: "é" is C3 A9 and
  // becomes "%C3%A9".
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 decoder's description of the first fault of `text`.
std::string utf8_fault(std::string_view text) {
  // `text` must be ill-formed; otherwise `valid` would equal its size and text[valid] would name
  // no byte of it.
  const size_t valid = base::utf8_valid_prefix(text);
  size_t next = valid;
  base::decode_utf8(text, next);
  const auto lead = static_cast<unsigned char>(text[valid]);
  // Only C2 to F4 can open a multi-byte sequence, so any other lead is invalid even at the end of
  // the text.
  if (next == text.size() && lead >= 0xC2 && lead <= 0xF4)
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", next - valid, valid);
}

}  // namespace

std::string percent_encode_path_segment(std::string_view text) {
  return percent_encode(text, [](unsigned char c) {
    return is_alphanumeric(c) || std::string_view("!'()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string percent_encode_url_component(std::string_view text) {
  return percent_encode(text, [](unsigned char c) { return is_alphanumeric(c) || c == '-' || c == '_' || c == '~'; });
}

std::expected<std::string, RegistryStoreError> percent_decode_path_segment(std::string_view name) {
  std::string decoded;
  decoded.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      decoded.push_back(name[i]);
      continue;
    }
    // Both digits must lie inside the name: for "%4", 0 + 2 < 2 is false, so the escape is refused
    // without reading past the end.
    const int high = i + 2 < name.size() ? hex_value(name[i + 1]) : -1;
    const int low = i + 2 < name.size() ? hex_value(name[i + 2]) : -1;
    if (high < 0 || low < 0)
      return std::unexpected(RegistryStoreError::invalid_payload(
          "registry_path", fmt::format("invalid percent encoding in '{}'", name)));
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!base::is_valid_utf8(decoded))
    return std::unexpected(RegistryStoreError::invalid_payload("registry_path", utf8_fault(decoded)));
  // Testing the decoded text also catches escaped forms: "%2E%2E" gives ".." and "a%2Fb" gives
  // "a/b".
  if (decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos)
    return std::unexpected(RegistryStoreError::path_component_not_allowed(decoded));
  return decoded;
}

}  // namespace zelk::registry
