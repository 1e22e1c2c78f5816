// The registry's two percent encodings: store directory and file names
// (letters, digits and !'()*-._~ kept) with their strict decoding, and the
// path segments of hosted registry routes (letters, digits and -_~ kept, so
// "." travels as %2E). Escapes are upper-case hexadecimal, byte by byte.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zelk/registry/store_error.h"

namespace zelk::registry {

std::string percent_encode_path_segment(std::string_view text);

// Decodes a store directory name: every "%" needs two hexadecimal digits and
// the result must be UTF-8 (InvalidVersionPayload at "registry_path"); a
// result that is "." or ".." or holds "/" or "\" is PathComponentNotAllowed.
std::expected<std::string, RegistryStoreError> percent_decode_path_segment(std::string_view name);

std::string percent_encode_url_component(std::string_view text);

}  // namespace zelk::registry
