/*
 * Verifies a single receipt document and renders the verdict as JSON or text, and reads the
 * verification key settings from the environment. verify_receipt_document parses the bytes, picks
 * a signature verifier from the key settings, recomputes the digest and content address, runs the
 * strict proof and gathers it all in a ReceiptVerdict for rendering. A document that fails to
 * parse still yields a report marked as failed, whereas unusable key settings or a serialization
 * failure yield a VerifyError and no report. The report helpers for findings and finished JSON are
 * open to other report writers.
 */
#include "zelk/receipt/verify.h"

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_write.h"

namespace zelk::receipt {
namespace {

constexpr std::string_view kLineageMessage = "single receipt verification cannot prove receipt-tree lineage";

std::optional<std::string> trimmed_setting(const base::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::nullopt;
  std::string_view t = base::trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  // Copied into a string because the trimmed view must not outlive the local `value`.
  return std::string(t);
}

// The status stays "not_evaluated" when parsing failed, with both values empty, or when the
// recomputation failed, with only `actual` set.
struct VerdictCheck {
  std::string status = "not_evaluated";
  std::optional<std::string> expected;
  std::optional<std::string> actual;
};

// The defaults are what a parse failure reports, since that path returns before any key is read or
// check is run.
struct ReceiptVerdict {
  std::optional<std::string> receipt_id;
  bool valid = false;
  VerdictCheck digest;
  VerdictCheck content_address;
  std::string mode = "local-development";
  std::string signature_status = "not_evaluated";
  std::optional<std::string> kid;
  std::vector<ReportFinding> findings;
};

// Here `expected` is the value recomputed from the receipt and `actual` the one the receipt
// states. The error type is a template parameter because its value is never looked at: a failed
// recomputation leaves the status at "not_evaluated", which later keeps the verdict from being
// valid.
template <class E>
VerdictCheck recompute(const std::expected<std::string, E>& expected, const std::string& actual) {
  VerdictCheck check;
  check.actual = actual;
  if (!expected) return check;
  check.expected = *expected;
  check.status = *expected == actual ? "valid" : "invalid";
  return check;
}

void write_check(base::JsonWriter& w, std::string_view key, const VerdictCheck& c) {
  w.key(key).begin_object().key("status").string(c.status);
  w.member("expected", c.expected);
  w.member("actual", c.actual);
  w.end_object();
}

// Both formats report lineage as unverified whatever the verdict, and both set the output's failed
// flag from `valid`. The text form leaves out the kid and the expected and actual values, which
// only the JSON form carries.
VerifyResult render_verdict(const ReceiptVerdict& v, bool json) {
  if (json) {
    base::JsonWriter w(base::JsonWriter::Style::kPretty);
    w.begin_object().key("schema").string("zelk.verify_verdict.v1");
    w.member("receipt_id", v.receipt_id);
    w.key("valid").boolean(v.valid);
    write_check(w, "digest", v.digest);
    write_check(w, "content_address", v.content_address);
    w.key("signature").begin_object().key("mode").string(v.mode).key("status").string(v.signature_status);
    w.member("kid", v.kid);
    w.end_object();
    w.key("lineage").begin_object().key("status").string("unverified").key("message").string(kLineageMessage);
    w.end_object();
    write_report_findings(w, v.findings);
    w.end_object();
    return finish_json_report(w, !v.valid);
  }
  std::string out = "receipt verification\n";
  out += fmt::format("receipt: {}\n", v.receipt_id.value_or("<unparsed>"));
  out += fmt::format("signature: {} ({})\n", v.signature_status, v.mode);
  out += fmt::format("digest: {}\n", v.digest.status);
  out += fmt::format("content address: {}\n", v.content_address.status);
  out += "lineage: unverified\n";
  for (const auto& f : v.findings)
    out += fmt::format("  {} at {}: {}\n", f.code, f.path.empty() ? "<root>" : f.path, f.message);
  out += v.valid ? "verification: ok\n" : "verification: FAILED\n";
  return VerifyOutput{std::move(out), !v.valid};
}

}  // namespace

// Must be called while a JSON object is open. It leaves that object open, so the caller ends it.
void write_report_findings(base::JsonWriter& w, const std::vector<ReportFinding>& findings) {
  w.key("findings").begin_array();
  for (const auto& f : findings)
    w.begin_object().member("code", f.code).member("path", f.path).member("message", f.message).end_object();
  w.end_array();
}

VerifyResult finish_json_report(base::JsonWriter& w, bool failed) {
  auto text = w.finish();
  if (!text)
    return std::unexpected(
        VerifyError{VerifyError::Kind::kSerialize, fmt::format("failed to serialize report: {}", text.error().message())});
  return VerifyOutput{std::move(*text), failed};
}

// The checks run in a fixed order, so a malformed value is reported as such even for a non-local
// issuer, and a mismatch is reported only for a local one.
SignatureCheck LocalDevelopmentVerifier::verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                                          std::string_view message) const {
  if (value.size() <= 10 || !value.starts_with("sig:sha256:"))
    return std::unexpected(SignatureVerificationError::kMalformedSignature);
  // A pseudo signature stands for no key, so it may only speak for a local issuer.
  if (issuer.type != ReceiptIssuerType::kLocal) return std::unexpected(SignatureVerificationError::kUnsupportedIssuer);
  // Dropping the four characters "sig:" keeps the "sha256:" part, so "sig:sha256:ab" matches only
  // the message "sha256:ab".
  if (value.substr(4) != message) return std::unexpected(SignatureVerificationError::kSignatureMismatch);
  return {};
}

VerifyKeySettings read_verify_key_settings(const base::Environment& env) {
  using State = VerifyKeySettings::State;
  auto kid = trimmed_setting(env, kVerifyKidVar);
  auto key = trimmed_setting(env, kVerifyKeyVar);
  // Both presence tests come before decoding, so a bad key without a kid is kPartial, not
  // kMalformed.
  if (!kid && !key) return {State::kUnset, std::nullopt};
  if (!kid || !key) return {State::kPartial, std::nullopt};
  auto bytes = base::decode_base64_lenient(*key);
  if (!bytes) return {State::kMalformed, std::nullopt};
  return {State::kSet, TrustedReceiptKey{std::move(*kid), std::move(*bytes)}};
}

std::string malformed_verify_key_message() {
  return fmt::format("{} is not valid Ed25519 public key material", kVerifyKeyVar);
}

// An empty optional is a success meaning that no key is configured, which the caller answers with
// the local verifier. The flag matters only in the unset case: partial or malformed settings stay
// errors even when local-development signatures are allowed.
std::expected<std::optional<TrustedReceiptKey>, VerifyError> read_verify_key_env(const base::Environment& env,
                                                                                 bool allow_local_development) {
  using State = VerifyKeySettings::State;
  VerifyKeySettings settings = read_verify_key_settings(env);
  switch (settings.state) {
    case State::kUnset:
      if (allow_local_development) return std::optional<TrustedReceiptKey>{};
      return std::unexpected(VerifyError{
          VerifyError::Kind::kKey,
          fmt::format("zelk verify requires trusted receipt verification keys. Set both {} and {}, or pass "
                      "--allow-local-development-signatures for local fixture receipts only.",
                      kVerifyKidVar, kVerifyKeyVar)});
    case State::kPartial:
      return std::unexpected(VerifyError{
          VerifyError::Kind::kKey, fmt::format("set both {} and {} for production verification", kVerifyKidVar, kVerifyKeyVar)});
    case State::kMalformed:
      return std::unexpected(VerifyError{VerifyError::Kind::kKey, malformed_verify_key_message()});
    case State::kSet:
      break;
  }
  // Only kSet gets here, and read_verify_key_settings fills the key in that state.
  return std::move(settings.key);
}

VerifyResult verify_receipt_document(std::string_view bytes, const base::Environment& env, bool allow_local_development,
                                     bool json) {
  ReceiptVerdict verdict;
  // Parsing comes before the key settings, so an unreadable document gives a failed report even
  // when the environment is misconfigured.
  auto receipt = read_receipt(bytes);
  if (!receipt) {
    verdict.findings.push_back({"receipt_parse_error", "$", receipt.error().to_string()});
    return render_verdict(verdict, json);
  }
  auto key = read_verify_key_env(env, allow_local_development);
  if (!key) return std::unexpected(key.error());
  // Both verifiers live at function scope because `verifier` points at one of them until the
  // strict proof has run.
  LocalDevelopmentVerifier local;
  std::optional<TrustedKeyReceiptVerifier> trusted;
  const ReceiptSignatureVerifier* verifier = &local;
  // A configured key replaces the local verifier even when `allow_local_development` is true, so
  // setting the variables is enough to switch to production mode.
  if (*key) {
    trusted.emplace(std::vector<TrustedReceiptKey>{**key});
    verifier = &*trusted;
    verdict.mode = "production";
  }

  verdict.receipt_id = receipt->id.str();
  // Recomputed here so that the report can show expected and actual side by side, which the proof
  // findings copied below do not carry as separate fields.
  verdict.digest = recompute(receipt_body_digest(*receipt), receipt->digest.str());
  verdict.content_address = recompute(receipt_content_address(*receipt), receipt->id.str());
  if (!receipt->issuer.kid.str().empty()) verdict.kid = receipt->issuer.kid.str();

  StrictProofOptions options;
  options.signature_verifier = verifier;
  auto findings = verify_receipt_strict(*receipt, options);
  // Starts as "valid" and is turned by any signature finding. Other findings leave it alone, so a
  // report can show a valid signature and still fail.
  verdict.signature_status = "valid";
  for (const auto& f : findings) {
    if (is_signature_finding(f.code)) verdict.signature_status = "invalid";
    verdict.findings.push_back({finding_code_snake_case(f.code), f.path, f.message});
  }
  // All three conditions are needed: a check left at "not_evaluated" fails the receipt even when
  // the strict proof found nothing.
  verdict.valid = findings.empty() && verdict.digest.status == "valid" && verdict.content_address.status == "valid";
  return render_verdict(verdict, json);
}

}  // namespace zelk::receipt
