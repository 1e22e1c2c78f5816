// Credential redaction of what a child wrote: every value delivered to a
// child process is replaced before the text reaches a step output, a receipt
// or a message. Built on the one redactor (longest value first).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelk/process/credentials.h"

namespace zelk::process {

inline constexpr std::string_view kRedactedCredential = "[redacted-credential]";

// `text` with every delivered credential value replaced, longest value first.
std::string redact_credential_values(const CredentialDelivery& delivery, std::string_view text);
// `text` with every occurrence of `value` replaced (an empty value changes nothing).
std::string replace_with_redacted_credential(std::string_view text, std::string_view value);
// Decodes `bytes` as UTF-8 (invalid sequences become U+FFFD), redacts, then
// cuts at the last character boundary within `limit` bytes.
std::string redact_and_truncate_output(const CredentialDelivery& delivery, std::string_view bytes, std::size_t limit);
// `text` cut at the largest UTF-8 character boundary not above `limit` bytes.
std::string truncate_at_char_boundary(std::string text, std::size_t limit);

}  // namespace zelk::process
