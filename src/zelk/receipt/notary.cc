/*
 * Parses a notary document, rebuilds the canonical bytes of its payload and holds the digest, the
 * public projection and the Ed25519 signature against those bytes. verify_notary_document runs
 * check_notary_document and renders the one NotaryVerdict that the helpers fill with findings. A
 * missing structural part ends the check early with the statuses reached so far, while a digest or
 * projection problem only adds a finding and the signature is still tried. The verdict turns valid
 * on the last step alone, so each early return leaves it invalid.
 */
#include "zelk/receipt/notary.h"

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::receipt {
namespace {

using base::JsonValue;

// DER header of an Ed25519 SubjectPublicKeyInfo (RFC 8410); the key follows.
constexpr std::string_view kEd25519SpkiPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

constexpr std::string_view kSealPath = "notary_verification.counter_seal";
constexpr std::string_view kSignaturePath = "notary_verification.counter_seal.signature";
constexpr std::string_view kSignatureValuePath = "notary_verification.counter_seal.signature.value";

// Takes a null object so that lookups can be chained without tests in between. A missing member
// and one of another type both give null, and callers treat them alike. The result points into the
// document and lives only as long as it does.
const std::string* text_member(const JsonValue* object, std::string_view name) {
  const JsonValue* v = object == nullptr ? nullptr : object->find(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Works like text_member, for members that must be objects.
const JsonValue* object_member(const JsonValue* object, std::string_view name) {
  const JsonValue* v = object == nullptr ? nullptr : object->find(name);
  return v != nullptr && v->is_object() ? v : nullptr;
}

ReportFinding make_notary_finding(std::string code, std::string path, std::string message) {
  return ReportFinding{std::move(code), std::move(path), std::move(message)};
}

// A member of the public projection must agree with the same member of the
// signed payload: both absent (or not texts), or equal texts.
void check_projection_binding(const JsonValue& receipt, const JsonValue& payload, std::string_view name,
                              std::vector<ReportFinding>& findings) {
  const std::string* projected = text_member(&receipt, name);
  const std::string* signed_value = text_member(&payload, name);
  // With "hosted" in the receipt and no mode in the payload this is false. With the number 3 in
  // the receipt and no mode in the payload both pointers are null and the two agree.
  bool agree = projected == nullptr ? signed_value == nullptr : signed_value != nullptr && *projected == *signed_value;
  if (agree) return;
  findings.push_back(make_notary_finding("notary_projection_binding_mismatch",
                                         fmt::format("receipt.{} <-> {}.payload.{}", name, kSealPath, name),
                                         "public projection field does not match the signed notary payload"));
}

// Gives the raw signature bytes, or nothing when the text does not decode to exactly the Ed25519
// signature size. The "base64:" prefix is optional and its seven characters are cut before
// decoding; the prefix alone leaves an empty text, which cannot reach that size.
std::optional<std::string> decode_counter_seal_signature(std::string_view value) {
  if (value.size() > 6 && value.starts_with("base64:")) value.remove_prefix(7);
  auto bytes = base::decode_base64_lenient(value);
  if (!bytes || bytes->size() != kEd25519SignatureSize) return std::nullopt;
  return bytes;
}

// The keys the document names for its signer are only compared with the
// trusted ones: a document cannot vouch for itself.
void check_embedded_signer_keys(const JsonValue& verification, const std::vector<std::string>& trusted_keys,
                                std::vector<ReportFinding>& findings) {
  const JsonValue* keys = verification.find("signer_public_keys");
  // Embedding keys is optional: a list that is absent, empty or no array adds no finding.
  if (keys == nullptr || !keys->is_array() || keys->as_array().empty()) return;
  std::vector<std::string> embedded;
  const auto& items = keys->as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    std::string path = fmt::format("notary_verification.signer_public_keys[{}].public_key_pem", i);
    const std::string* pem = text_member(&items[i], "public_key_pem");
    if (pem == nullptr) {
      findings.push_back(make_notary_finding("notary_trusted_key_missing_pem", std::move(path),
                                             "trusted notary key is missing public_key_pem"));
      // A bad entry costs one finding but does not end the loop, because a later entry may still
      // hold a trusted key.
      continue;
    }
    auto key = parse_notary_public_key_pem(*pem);
    if (!key) {
      findings.push_back(make_notary_finding("notary_trusted_key_malformed", std::move(path), key.error().message()));
      continue;
    }
    embedded.push_back(std::move(*key));
  }
  // No entry could be read, and each has already left its own finding, so the untrusted-key
  // finding is not added on top.
  if (embedded.empty()) return;
  // One embedded key equal to one trusted key is enough; other embedded keys beside it are not
  // reported.
  for (const auto& key : embedded)
    for (const auto& trusted : trusted_keys)
      if (key == trusted) return;
  findings.push_back(make_notary_finding("notary_embedded_key_untrusted", "notary_verification.signer_public_keys",
                                         "embedded notary keys do not include any externally trusted key"));
}

// Tries the trusted keys in order until one verifies. An empty list verifies nothing, so the
// signature then ends as "invalid".
bool any_trusted_key_verifies(const std::vector<std::string>& trusted_keys, std::string_view payload,
                              std::string_view signature) {
  for (const auto& key : trusted_keys)
    if (ed25519_verify(key, payload, signature)) return true;
  return false;
}

// Steps 7 to 12 of the counter-seal check: the first failure ends them.
void check_signature(const JsonValue& verification, const JsonValue& seal, std::string_view payload,
                     const std::vector<std::string>& trusted_keys, NotaryVerdict& v) {
  // A part that is absent or of the wrong type leaves the status at its initial "missing", here
  // and for the value below; a part that is present but unusable sets "invalid".
  const JsonValue* signature = object_member(&seal, "signature");
  if (signature == nullptr) {
    v.findings.push_back(
        make_notary_finding("counter_seal_signature_missing", std::string(kSignaturePath), "counter seal is missing signature"));
    return;
  }
  const std::string* alg = text_member(signature, "alg");
  // The name is compared exactly, so "ed25519" is refused. An absent alg is handled as an
  // unsupported one and sets "invalid", not "missing".
  if (alg == nullptr || *alg != "Ed25519") {
    v.signature_status = "invalid";
    v.findings.push_back(make_notary_finding("counter_seal_signature_algorithm_unsupported",
                                             fmt::format("{}.alg", kSignaturePath),
                                             "counter seal signature algorithm must be Ed25519"));
    return;
  }
  const std::string* value = text_member(signature, "value");
  if (value == nullptr) {
    v.findings.push_back(make_notary_finding("counter_seal_signature_value_missing", std::string(kSignatureValuePath),
                                             "counter seal signature value is missing"));
    return;
  }
  auto raw = decode_counter_seal_signature(*value);
  if (!raw) {
    v.signature_status = "invalid";
    v.findings.push_back(make_notary_finding("counter_seal_signature_malformed", std::string(kSignatureValuePath),
                                             "counter seal signature is not a valid Ed25519 signature"));
    return;
  }
  // Runs only once the signature has decoded, and its findings come before a mismatch finding. It
  // does not decide the signature status: a signature by a trusted key stays "valid" even when the
  // embedded keys are all foreign, though the finding still makes the verdict invalid.
  check_embedded_signer_keys(verification, trusted_keys, v.findings);
  if (any_trusted_key_verifies(trusted_keys, payload, *raw)) {
    v.signature_status = "valid";
    return;
  }
  v.signature_status = "invalid";
  v.findings.push_back(make_notary_finding("counter_seal_signature_mismatch", std::string(kSignaturePath),
                                           "counter seal signature did not verify against any external trusted notary key"));
}

}  // namespace

std::string NotaryKeyError::message() const {
  switch (kind) {
    case Kind::kNotBase64: return "trusted notary key PEM is not valid base64";
    case Kind::kNotEd25519Spki: return "trusted notary key PEM is not an Ed25519 SPKI public key";
  }
  // Reached only for a value outside the two enumerators.
  return {};
}

std::expected<std::string, NotaryKeyError> parse_notary_public_key_pem(std::string_view text) {
  std::string body;
  // Takes one line per round and joins what is left into a single base64 text. A last line without
  // a newline gives npos: substr then takes the whole rest, and text becomes empty, which ends the
  // loop.
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Trimming removes the carriage return of a CRLF ending and any indentation, which would
    // otherwise end up inside the base64 text.
    std::string_view line = base::trim_unicode(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Boundary lines are dropped by prefix alone and are not required, so a bare base64 body is
    // read as well.
    if (line.starts_with("-----BEGIN ") || line.starts_with("-----END ")) continue;
    body += line;
  }
  // Padding is required here, unlike in the lenient decoding of signatures.
  auto der = base::base64_decode_padded(body);
  if (!der) return std::unexpected(NotaryKeyError{NotaryKeyError::Kind::kNotBase64});
  // The header's 12 bytes and the key's 32 must make up the whole: a bare 32-byte key or a 45-byte
  // text is refused. With the size fixed, the substr below returns exactly the key.
  if (der->size() != kEd25519SpkiPrefix.size() + kEd25519PublicKeySize || !der->starts_with(kEd25519SpkiPrefix))
    return std::unexpected(NotaryKeyError{NotaryKeyError::Kind::kNotEd25519Spki});
  return der->substr(kEd25519SpkiPrefix.size());
}

// The digest and the signature check both rest on these bytes, so a change of number form here
// would make existing seals over a value such as 1.0 fail.
base::WriteResult<std::string> canonical_notary_payload(const JsonValue& payload) {
  return base::to_canonical_json(payload, base::NumberForm::kFloatKept);
}

NotaryVerdict check_notary_document(std::string_view bytes, const std::vector<std::string>& trusted_keys) {
  NotaryVerdict v;
  auto document = base::deserialize_json_value(bytes);
  if (!document) {
    v.findings.push_back(make_notary_finding(
        "notary_parse_error", "$",
        fmt::format("notary verification document is not valid JSON: {}", document.error().to_string())));
    return v;
  }
  const JsonValue* receipt = object_member(&*document, "receipt");
  // A notary_verification inside receipt wins whenever it is present, whatever its type. If it is
  // a text, the lookup does not fall back to the top-level member, and the document is reported as
  // having none.
  const JsonValue* verification =
      receipt != nullptr && receipt->find("notary_verification") != nullptr ? receipt->find("notary_verification")
                                                                             : document->find("notary_verification");
  if (verification == nullptr || !verification->is_object()) {
    v.findings.push_back(
        make_notary_finding("notary_verification_missing", "$",
                            "notary verification document must contain notary_verification or receipt.notary_verification"));
    return v;
  }
  // Set only once a verification object is found, so the earlier returns report 0 trusted keys
  // however many were passed.
  v.trusted_key_count = trusted_keys.size();

  const JsonValue* seal = object_member(verification, "counter_seal");
  if (seal == nullptr) {
    v.findings.push_back(
        make_notary_finding("counter_seal_missing", std::string(kSealPath), "notary verification is missing counter_seal"));
    return v;
  }
  // The schema is only reported, not compared with an expected name. One that is no text stays
  // unset and is printed as null in the JSON report.
  if (const std::string* schema = text_member(seal, "schema")) v.counter_seal_schema = *schema;
  // Only presence is tested here, so the payload may be of any JSON type.
  const JsonValue* payload = seal->find("payload");
  if (payload == nullptr) {
    v.findings.push_back(make_notary_finding("counter_seal_payload_missing", fmt::format("{}.payload", kSealPath),
                                             "counter seal is missing its signed payload"));
    return v;
  }

  // The bytes are rebuilt from the parsed payload, so key order and spacing in the document do not
  // matter to the digest or the signature.
  auto canonical = canonical_notary_payload(*payload);
  if (!canonical) {
    // A parsed document holds finite numbers only; should one not, it is no JSON.
    v.findings.push_back(make_notary_finding(
        "notary_parse_error", "$",
        fmt::format("notary verification document is not valid JSON: {}", canonical.error().message())));
    return v;
  }
  // Refers into canonical, which must therefore live until the signature check is done.
  const std::string& payload_bytes = *canonical;
  const std::string payload_digest = base::sha256_prefixed_hex(payload_bytes);
  const std::string digest_path = fmt::format("{}.digest", kSealPath);
  // A missing digest leaves the status "missing", and neither it nor a mismatch returns: the
  // signature is still checked, so a report can show an invalid digest beside a valid signature.
  if (const std::string* digest = text_member(seal, "digest"); digest == nullptr) {
    v.findings.push_back(make_notary_finding("counter_seal_digest_missing", digest_path, "counter seal is missing digest"));
  } else if (*digest == payload_digest) {
    v.digest_status = "valid";
  } else {
    v.digest_status = "invalid";
    v.findings.push_back(make_notary_finding("counter_seal_digest_mismatch", digest_path,
                                             "counter seal digest does not match the canonical payload"));
  }

  // The projection is the receipt object around the seal. Without one there is nothing to compare,
  // and even a wrong payload_digest goes unexamined. A receipt that lacks its own
  // notary_verification still counts here when the top-level one is used.
  if (receipt != nullptr) {
    // The order of the names is the order of their findings in the report.
    for (std::string_view name : {"digest", "mode", "binary_version"})
      check_projection_binding(*receipt, *payload, name, v.findings);
    // The projected digest is optional, and a mismatch adds a finding without touching
    // digest_status.
    if (const std::string* projected = text_member(seal, "payload_digest");
        projected != nullptr && *projected != payload_digest)
      v.findings.push_back(make_notary_finding("counter_seal_payload_digest_mismatch",
                                               fmt::format("{}.payload_digest", kSealPath),
                                               "projected counter-seal payload digest does not match the signed payload"));
  }

  check_signature(*verification, *seal, payload_bytes, trusted_keys, v);
  // Two valid statuses are not enough: an embedded key that is not trusted, for one, leaves both
  // "valid" but adds a finding, and the verdict fails.
  v.valid = v.findings.empty() && v.digest_status == "valid" && v.signature_status == "valid";
  return v;
}

std::string render_notary_verdict_text(const NotaryVerdict& v) {
  std::string out = fmt::format("notary counter-seal: {}\ndigest: {}\nsignature: {}\ntrusted keys: {}\n",
                                v.valid ? "ok" : "INVALID", v.digest_status, v.signature_status, v.trusted_key_count);
  for (const auto& f : v.findings) out += fmt::format("finding {} at {}: {}\n", f.code, f.path, f.message);
  return out;
}

VerifyResult verify_notary_document(std::string_view bytes, const std::vector<std::string>& trusted_keys, bool json) {
  NotaryVerdict v = check_notary_document(bytes, trusted_keys);
  // An invalid document is still a successful result; the second member carries the failure.
  if (!json) return VerifyOutput{render_notary_verdict_text(v), !v.valid};
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("schema", "zelk.notary_verify_verdict.v1").member("valid", v.valid);
  w.key("counter_seal").begin_object().key("schema");
  // The key "schema" is already written, so exactly one value must follow in either branch.
  if (v.counter_seal_schema) {
    w.string(*v.counter_seal_schema);
  } else {
    w.null();
  }
  w.member("digest_status", v.digest_status).member("signature_status", v.signature_status);
  // The count belongs to the counter_seal object, which is closed here so that the findings land
  // at the top level.
  w.key("trusted_key_count").unsigned_integer(v.trusted_key_count).end_object();
  write_report_findings(w, v.findings);
  w.end_object();
  return finish_json_report(w, !v.valid);
}

}  // namespace zelk::receipt
