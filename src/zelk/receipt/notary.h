// Notary mode of `zelk verify`: a notary's counter seal over a payload that
// describes a receipt, checked against Ed25519 keys the user trusts from
// outside the document. Keys embedded in the document are never trusted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/verify.h"

namespace zelk::receipt {

struct NotaryKeyError {
  enum class Kind { kNotBase64, kNotEd25519Spki };
  Kind kind;
  std::string message() const;
};

// The 32 raw key bytes of a PEM Ed25519 SubjectPublicKeyInfo. Boundary lines
// of any label are skipped and line ends may be CRLF; anything that is not
// exactly the 44-byte SPKI of an Ed25519 key is refused.
std::expected<std::string, NotaryKeyError> parse_notary_public_key_pem(std::string_view text);

// The bytes a counter seal signs: canonical JSON with floats kept floats
// ("1.0" stays "1.0", "1" stays "1"), the form notaries sign. Fails only on a
// non-finite float, which no parsed document holds.
base::WriteResult<std::string> canonical_notary_payload(const base::JsonValue& payload);

struct NotaryVerdict {
  bool valid = false;
  std::optional<std::string> counter_seal_schema;
  std::string digest_status = "missing";
  std::string signature_status = "missing";
  uint64_t trusted_key_count = 0;
  std::vector<ReportFinding> findings;
};

// Examines a notary document against the trusted raw 32-byte keys; every
// problem of the document is a finding, so this never fails.
NotaryVerdict check_notary_document(std::string_view bytes, const std::vector<std::string>& trusted_keys);

// The verdict's text form: status lines, then one line per finding.
std::string render_notary_verdict_text(const NotaryVerdict& verdict);

// The whole notary mode: the verdict as "zelk.notary_verify_verdict.v1" JSON
// or as text, failed when it is not valid; Serialize only if writing fails.
VerifyResult verify_notary_document(std::string_view bytes, const std::vector<std::string>& trusted_keys, bool json);

}  // namespace zelk::receipt
