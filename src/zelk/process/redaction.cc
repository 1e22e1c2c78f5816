/*
 * Replaces delivered credential values in child output and bounds its length without splitting a
 * UTF-8 character.
 */
#include "zelk/process/redaction.h"

#include <vector>

#include "zelk/base/redact.h"
#include "zelk/base/unicode.h"

namespace zelk::process {

std::string redact_credential_values(const CredentialDelivery& delivery, std::string_view text) {
  std::vector<std::string_view> values;
  values.reserve(delivery.process_env.size());
  // These views borrow from `delivery`, which must outlive the call below.
  for (const auto& [name, value] : delivery.process_env) values.push_back(value);
  return base::redact_values(text, values, kRedactedCredential);
}

std::string replace_with_redacted_credential(std::string_view text, std::string_view value) {
  return base::replace_all_occurrences(text, value, kRedactedCredential);
}

std::string truncate_at_char_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // With "aé" (3 bytes) and limit 2, byte 2 continues "é", so cut drops to 1 and "a" remains.
  std::size_t cut = limit;
  // Continuation bytes (10xxxxxx) never start a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::string redact_and_truncate_output(const CredentialDelivery& delivery, std::string_view bytes, std::size_t limit) {
  // Redaction comes before the cut: a value split at the limit would no longer match and its start
  // would stay readable.
  return truncate_at_char_boundary(redact_credential_values(delivery, base::utf8_lossy(bytes)), limit);
}

}  // namespace zelk::process
