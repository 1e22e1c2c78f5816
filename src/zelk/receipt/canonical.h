// The canonical form "zelk.receipt.c14n.v1" and the receipt's ids and digests.
// The canonical bytes are the receipt's compact text with the members of every
// object, at every depth, ordered by the UTF-8 bytes of their names; the body
// leaves out the top-level "signature", "digest" and "metadata", the content
// also "id" and "lineage". Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/receipt/receipt.h"

namespace zelk::receipt {

// Which top-level members a canonical byte string keeps.
enum class CanonicalCut {
  kFull,     // everything
  kBody,     // without signature, digest, metadata
  kContent,  // without signature, digest, metadata, id, lineage
};

// The failure of turning a receipt into canonical bytes: the writer's
// "non-finite numbers are not valid JSON", or the reader's refusal of text
// nested deeper than 127 levels ("recursion limit exceeded at line 1 column N").
struct ReceiptSerializationError {
  std::string detail;
  // "receipt serialization failed: <detail>"
  std::string message() const;
  friend bool operator==(const ReceiptSerializationError&, const ReceiptSerializationError&) = default;
};

template <class T>
using CanonicalResult = std::expected<T, ReceiptSerializationError>;

// The canonical bytes of a receipt for the given cut.
CanonicalResult<std::string> canonical_receipt_bytes(const Receipt& receipt, CanonicalCut cut);
inline CanonicalResult<std::string> canonical_receipt_body(const Receipt& receipt) {
  return canonical_receipt_bytes(receipt, CanonicalCut::kBody);
}
inline CanonicalResult<std::string> canonical_receipt_content(const Receipt& receipt) {
  return canonical_receipt_bytes(receipt, CanonicalCut::kContent);
}

// Canonical bytes of JSON text: one value (white space around it allowed),
// every object's members ordered by name bytes (the later of repeated names
// wins), numbers and strings rewritten by the writer's rules. With `cut`,
// top-level members are removed as for a receipt. Refusals carry positions.
CanonicalResult<std::string> canonicalize_json_text(std::string_view text, CanonicalCut cut = CanonicalCut::kFull);

// "sha256:<hex>" of the content bytes: the receipt's id.
CanonicalResult<std::string> receipt_content_address(const Receipt& receipt);
// "sha256:<hex>" of the body bytes: the receipt's `digest`, the signed text.
CanonicalResult<std::string> receipt_body_digest(const Receipt& receipt);
// "sha256:<hex>" of the full canonical bytes (fixture expectations).
CanonicalResult<std::string> full_receipt_digest(const Receipt& receipt);

// Both digests sealing needs, from one write of the receipt.
struct ReceiptDigests {
  std::string content_address;
  std::string body_digest;
};
CanonicalResult<ReceiptDigests> receipt_digests(const Receipt& receipt);

// Removes the top-level "signature", "digest" and "metadata" members of an
// object value; any other value is left as it is.
void strip_receipt_envelope_keys(base::JsonValue& value);

}  // namespace zelk::receipt
