/*
 * Turns a payment request into a signed admission token and prints the result as JSON. Issuing
 * first rejects blank texts, then hashes the money movement members into an id, signs the
 * canonical JSON of the token without its signature, and finally serializes it again with the
 * signature to get the text and its digest. The id and both token forms start from the same member
 * set, so a change to that set alters ids, signatures and digests together. The signer must be
 * built from its key id and seed before anything can be issued.
 */
#include "zelk/effects/payment_admission.h"

#include <utility>

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::effects {

// The unnamed pointer carries no data; its type alone selects this overload. The spec is a
// function-local static, built once on first use and then shared.
const base::RecordSpec<PaymentAdmissionRequest>& json_record_spec(const PaymentAdmissionRequest*) {
  using R = PaymentAdmissionRequest;
  using base::optional;
  using base::required;
  static const base::RecordSpec<R> spec("struct PaymentAdmissionRequest",
                                        {
                                            required<&R::principal>("principal"),
                                            required<&R::act>("act"),
                                            required<&R::rail>("rail"),
                                            required<&R::amount_minor>("amount_minor"),
                                            required<&R::currency>("currency"),
                                            optional<&R::counterparty>("counterparty"),
                                            required<&R::run_id>("run_id"),
                                            required<&R::authority_digest>("authority_digest"),
                                            required<&R::expires_at>("expires_at"),
                                        });
  return spec;
}

namespace {

using AdmissionKind = PaymentAdmissionError::Kind;

// Trimming is only for the test: " a " is not blank and is kept with its spaces.
bool is_blank_admission_text(std::string_view text) { return base::trim_unicode(text).empty(); }

// `field` is filled only for kEmptyRequestField, the one kind whose message uses it.
std::unexpected<PaymentAdmissionError> admission_error(AdmissionKind kind, std::string field = {}) {
  return std::unexpected(PaymentAdmissionError{kind, std::move(field)});
}

// The money movement members every token and id share; expires_at is not one.
base::JsonObject money_movement_members(const PaymentAdmissionRequest& request) {
  base::JsonObject body{{"act", base::JsonValue(request.act)},
                        {"amount_minor", base::JsonValue(request.amount_minor)},
                        {"authority_digest", base::JsonValue(request.authority_digest)},
                        {"currency", base::JsonValue(request.currency)},
                        {"principal", base::JsonValue(request.principal)},
                        {"rail", base::JsonValue(request.rail)},
                        {"run_id", base::JsonValue(request.run_id)}};
  // A missing counterparty leaves the key out and does not write null. The two forms would be
  // different canonical text, and so give different ids and signatures.
  if (request.counterparty) body["counterparty"] = base::JsonValue(*request.counterparty);
  return body;
}

std::expected<std::string, PaymentAdmissionError> canonical_text(base::JsonObject object) {
  auto text = base::to_canonical_json(base::JsonValue(std::move(object)));
  if (!text) return admission_error(AdmissionKind::kCanonicalJsonFailed);
  return std::move(*text);
}

}  // namespace

// Only reads the record; blank texts are rejected later, when a token is issued.
base::ReadResult<PaymentAdmissionRequest> read_payment_admission_request(std::string_view text) {
  return base::read_json_text<PaymentAdmissionRequest>(text);
}

std::string PaymentAdmissionError::message() const {
  switch (kind) {
    case AdmissionKind::kKeyIdMissing:
      return "payment admission signer key id is missing";
    case AdmissionKind::kKeyMaterialMalformed:
      return "payment admission signer key material is malformed";
    case AdmissionKind::kCanonicalJsonFailed:
      return "payment admission canonical JSON serialization failed";
    case AdmissionKind::kEmptyRequestField:
      return fmt::format("payment admission request field {} is empty", field);
  }
  // Reached only if `kind` holds a value that none of the cases names.
  return field;
}

// Defined here so that the class can hold the key pair through a pointer without its header
// knowing the pair's type. Copies of a signer that copy the pointer share one read-only pair.
struct PaymentAdmissionSigner::Keys {
  receipt::Ed25519KeyPair pair;
};

// The key id is checked before the key is decoded, so with both bad the missing id is reported.
// Text that does not decode, a seed of the wrong length and a seed the key pair refuses all give
// the same malformed error.
std::expected<PaymentAdmissionSigner, PaymentAdmissionError> PaymentAdmissionSigner::from_env_values(
    std::string key_id, std::string_view signing_key) {
  if (is_blank_admission_text(key_id)) return admission_error(AdmissionKind::kKeyIdMissing);
  std::optional<std::string> seed = base::base64_decode_padded(signing_key);
  if (!seed || seed->size() != receipt::kEd25519SeedSize) {
    // Bytes of the wrong length are still key material, so they are wiped too; when decoding
    // failed there is nothing to wipe.
    if (seed) receipt::wipe_secret(*seed);
    return admission_error(AdmissionKind::kKeyMaterialMalformed);
  }
  std::optional<receipt::Ed25519KeyPair> pair = receipt::Ed25519KeyPair::from_seed(*seed);
  // Wiped before `pair` is tested, so the seed is cleared whether or not a key pair came out of
  // it.
  receipt::wipe_secret(*seed);
  if (!pair) return admission_error(AdmissionKind::kKeyMaterialMalformed);
  PaymentAdmissionSigner signer;
  signer.key_id_ = std::move(key_id);
  signer.keys_ = std::make_shared<const Keys>(Keys{std::move(*pair)});
  return signer;
}

// Gives the raw signature bytes; issue_payment_admission_token turns them into text. Needs
// `keys_`, which from_env_values sets before it hands out a signer.
std::string PaymentAdmissionSigner::sign(std::string_view message) const { return keys_->pair.sign(message); }

std::string PaymentAdmissionSigner::public_key() const {
  const auto& key = keys_->pair.public_key();
  // The key is raw bytes that may include zeros, so the length is passed explicitly; a C-string
  // constructor would stop at the first zero.
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Checks in table order and reports only the first blank text: with principal " " and act "" the
// error names principal. An absent counterparty is a null pointer and is skipped, while one that
// is present but blank is refused. expires_at is tested only for being blank, not read as a time.
std::expected<void, PaymentAdmissionError> validate_payment_admission_request(const PaymentAdmissionRequest& request) {
  const std::pair<std::string_view, const std::string*> checked[] = {
      {"principal", &request.principal},
      {"act", &request.act},
      {"rail", &request.rail},
      {"currency", &request.currency},
      {"counterparty", request.counterparty ? &*request.counterparty : nullptr},
      {"run_id", &request.run_id},
      {"authority_digest", &request.authority_digest},
      {"expires_at", &request.expires_at},
  };
  for (const auto& [name, value] : checked) {
    if (value && is_blank_admission_text(*value)) return admission_error(AdmissionKind::kEmptyRequestField, std::string(name));
  }
  return {};
}

// Hashes the domain, a newline and the canonical members. The domain keeps this hash apart from
// one over the same JSON made for another use. As expires_at is left out, asking again for the
// same payment with a later expiry gives the same id. Does not validate the request itself.
std::expected<std::string, PaymentAdmissionError> payment_money_movement_id(const PaymentAdmissionRequest& request) {
  auto body = canonical_text(money_movement_members(request));
  if (!body) return std::unexpected(std::move(body.error()));
  return base::sha256_prefixed_hex(fmt::format("{}\n{}", kMoneyMovementDomain, *body));
}

// Without `sig` this is the text that gets signed; with it, the complete token. The two differ in
// that member alone, so checking a signature means rebuilding the text without it. The id is taken
// from the token as it stands and is not computed again.
std::expected<std::string, PaymentAdmissionError> canonical_payment_admission_token_json(
    const PaymentAdmissionToken& token, bool with_sig) {
  base::JsonObject object = money_movement_members(token.request);
  object["audience"] = base::JsonValue(std::string(kPaymentAdmissionAudience));
  object["expires_at"] = base::JsonValue(token.request.expires_at);
  object["kid"] = base::JsonValue(token.kid);
  object["money_movement_id"] = base::JsonValue(token.money_movement_id);
  object["purpose"] = base::JsonValue(std::string(kPaymentAdmissionPurpose));
  if (with_sig) object["sig"] = base::JsonValue(token.sig);
  return canonical_text(std::move(object));
}

std::expected<PaymentAdmissionIssue, PaymentAdmissionError> issue_payment_admission_token(
    const PaymentAdmissionRequest& request, const PaymentAdmissionSigner& signer) {
  if (auto valid = validate_payment_admission_request(request); !valid) return std::unexpected(valid.error());
  auto movement = payment_money_movement_id(request);
  if (!movement) return std::unexpected(std::move(movement.error()));
  // `*movement` is copied here, not moved, because the result at the end still needs it.
  PaymentAdmissionToken token{request, *movement, signer.key_id(), {}};
  auto signed_bytes = canonical_payment_admission_token_json(token, false);
  if (!signed_bytes) return std::unexpected(std::move(signed_bytes.error()));
  // The signature is encoded in the URL-safe base64 alphabet, so whoever reads the text after the
  // prefix must decode it with that alphabet.
  token.sig = "base64:" + base::base64url_encode(signer.sign(*signed_bytes));
  auto canonical = canonical_payment_admission_token_json(token, true);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Computed over the text with the signature, and before that text is moved into the result
  // below.
  std::string digest = base::sha256_prefixed_hex(*canonical);
  return PaymentAdmissionIssue{std::move(token), std::move(*canonical), std::move(digest), std::move(*movement)};
}

// Members appear in the order written here, for display; this is not the text that was signed. The
// exact signed token is carried as a string in token_canonical_json, which is what token_digest
// covers.
std::expected<std::string, std::string> write_payment_admission_output(std::string_view status,
                                                                       const PaymentAdmissionIssue& issue) {
  const PaymentAdmissionToken& token = issue.token;
  const PaymentAdmissionRequest& t = token.request;
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("status", status).key("result").begin_object();
  w.key("token").begin_object();
  w.member("purpose", kPaymentAdmissionPurpose).member("audience", kPaymentAdmissionAudience);
  w.member("principal", t.principal).member("act", t.act).member("rail", t.rail);
  w.key("amount_minor").unsigned_integer(t.amount_minor).member("currency", t.currency);
  // Left out when absent, as in the canonical form, so the shown token has the same members as the
  // signed one.
  if (t.counterparty) w.member("counterparty", *t.counterparty);
  w.member("run_id", t.run_id).member("authority_digest", t.authority_digest).member("expires_at", t.expires_at);
  w.member("money_movement_id", token.money_movement_id).member("kid", token.kid).member("sig", token.sig);
  w.end_object();
  w.member("token_canonical_json", issue.token_canonical_json).member("token_digest", issue.token_digest);
  w.member("money_movement_id", issue.money_movement_id);
  w.end_object().end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace zelk::effects
