// Payment admission tokens: one money movement (who pays, for which act, on
// which rail, how much, to whom, in which run, under which authority) bound
// to an expiry and signed with Ed25519, for the rail to check before it
// settles. Issuing is a pure function of the request, key id and seed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_reader.h"

namespace zelk::effects {

inline constexpr std::string_view kPaymentAdmissionPurpose = "zelk.payment_admission.v1";
inline constexpr std::string_view kPaymentAdmissionAudience = "rail_settlement";
inline constexpr std::string_view kMoneyMovementDomain = "zelk.money_movement.v1";

// Texts are kept exactly as read; the issuer, not the reader, refuses blanks.
struct PaymentAdmissionRequest {
  std::string principal;
  std::string act;
  std::string rail;
  uint64_t amount_minor = 0;
  std::string currency;
  std::optional<std::string> counterparty;
  std::string run_id;
  std::string authority_digest;
  std::string expires_at;
};

// Reads the request strictly: nine members (unknown and duplicate ones
// refused), or the array of the nine values; only white space around it.
base::ReadResult<PaymentAdmissionRequest> read_payment_admission_request(std::string_view text);

struct PaymentAdmissionError {
  enum class Kind { kKeyIdMissing, kKeyMaterialMalformed, kCanonicalJsonFailed, kEmptyRequestField };
  Kind kind;
  std::string field;  // kEmptyRequestField: the member's name
  std::string message() const;
  friend bool operator==(const PaymentAdmissionError&, const PaymentAdmissionError&) = default;
};

// The key id and Ed25519 key that sign tokens; holds the seed only inside the
// key pair, for the life of one command.
class PaymentAdmissionSigner {
 public:
  // KeyIdMissing for a blank key id (kept untrimmed otherwise);
  // KeyMaterialMalformed unless `signing_key` is canonical padded standard
  // base64 of exactly 32 bytes, read unchanged.
  static std::expected<PaymentAdmissionSigner, PaymentAdmissionError> from_env_values(std::string key_id,
                                                                                     std::string_view signing_key);
  const std::string& key_id() const { return key_id_; }
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  // The 32-byte public key.
  std::string public_key() const;

 private:
  struct Keys;
  std::string key_id_;
  std::shared_ptr<const Keys> keys_;
};

// The request's members as received, then what issuing adds.
struct PaymentAdmissionToken {
  PaymentAdmissionRequest request;
  std::string money_movement_id;
  std::string kid;
  std::string sig;  // "base64:" + unpadded URL-safe base64 of the signature
};

struct PaymentAdmissionIssue {
  PaymentAdmissionToken token;
  std::string token_canonical_json;
  std::string token_digest;
  std::string money_movement_id;
};

// The first blank member, checked in the order principal, act, rail,
// currency, counterparty (when present), run_id, authority_digest, expires_at.
std::expected<void, PaymentAdmissionError> validate_payment_admission_request(const PaymentAdmissionRequest& request);

// "sha256:" + hex SHA-256 of the domain line and the canonical money movement
// object; expires_at, key id and key do not enter it.
std::expected<std::string, PaymentAdmissionError> payment_money_movement_id(const PaymentAdmissionRequest& request);

// The token's canonical JSON; `with_sig` false gives the exact bytes signed.
std::expected<std::string, PaymentAdmissionError> canonical_payment_admission_token_json(
    const PaymentAdmissionToken& token, bool with_sig);

// Checks, signs and digests one request; reads no file, clock or environment.
std::expected<PaymentAdmissionIssue, PaymentAdmissionError> issue_payment_admission_token(
    const PaymentAdmissionRequest& request, const PaymentAdmissionSigner& signer);

// The pretty output document {"status": status, "result": {token,
// token_canonical_json, token_digest, money_movement_id}}, token members in
// their declared order, with one trailing newline.
std::expected<std::string, std::string> write_payment_admission_output(std::string_view status,
                                                                       const PaymentAdmissionIssue& issue);

}  // namespace zelk::effects
