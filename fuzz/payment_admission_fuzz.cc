// `zelk payment admission issue --json` from the raw bytes of its request file
// to its output document, signing with a fixed test key. Besides the frame's
// one-document rule: a success is a token whose canonical text, digest and
// Ed25519 signature check out under that key; a failure is the error document
// with exit 1 and exactly one of the command's texts (the reader's refusal
// with its position, an empty request member, or input that is not UTF-8);
// the key's text is printed only where the input itself holds it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/eval_command.h"
#include "zelk/base/base64.h"
#include "zelk/base/command_input.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/eval_front_end.h"
#include "zelk/effects/payment_admission.h"
#include "zelk/receipt/signing_keys.h"

using namespace zelk;

namespace {

// Goes into the command's environment and into the signer that check_token builds, and is compared
// with the token's `kid`, so all three must use this one constant.
constexpr std::string_view kKeyId = "fuzz-kid";
// A test seed (the bytes 0x00..0x1f), never a real key.
constexpr std::string_view kSigningKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Built on first use and then shared by every input. The environment holds just these two
// variables, so the outcome cannot vary with the machine's own settings.
const base::Environment& signer_env() {
  static const base::Environment env(base::Environment::Map{
      {"ZELK_PAYMENT_ADMISSION_KID", std::string(kKeyId)},
      {"ZELK_PAYMENT_ADMISSION_SIGNING_KEY", std::string(kSigningKey)},
  });
  return env;
}

// A value that is not an object counts as a missing member, so `find` is called on objects only.
// The returned reference points into `object`, which must outlive it.
const std::string& text_member(const base::JsonValue& object, std::string_view name) {
  const base::JsonValue* member = object.is_object() ? object.find(name) : nullptr;
  fuzz::require(member != nullptr && member->is_string(), "an output member is missing or not a text", name);
  return member->as_string();
}

// Works inward from the printed document: status, result, token, then the digest and signature
// derived from the token. Each `require` aborts on failure, so later lines may dereference what
// earlier ones checked.
void check_token(const base::JsonValue& document, std::string_view out) {
  fuzz::require(text_member(document, "status") == "success", "a success without status success", out);
  const base::JsonValue* result = document.find("result");
  fuzz::require(result != nullptr && result->is_object(), "a success without result", out);
  const base::JsonValue* token = result->find("token");
  fuzz::require(token != nullptr && token->is_object(), "a success without token", out);
  const std::string& canonical = text_member(*result, "token_canonical_json");
  // Rendered afresh from the parsed token, so the printed canonical text is held against the token
  // printed beside it and not just against its own digest.
  auto token_text = base::to_canonical_json(*token);
  fuzz::require(token_text && *token_text == canonical, "the canonical text is not the printed token's", out);
  // The canonical text still contains `sig`, so the digest covers the signature too, whereas the
  // signature below covers the token without it.
  fuzz::require(text_member(*result, "token_digest") == base::sha256_prefixed_hex(canonical),
                "the digest is not the canonical text's", out);
  fuzz::require(text_member(*token, "money_movement_id") == text_member(*result, "money_movement_id"),
                "two money movement ids", out);
  fuzz::require(text_member(*token, "kid") == kKeyId, "another key id", out);

  const std::string& sig = text_member(*token, "sig");
  fuzz::require(sig.starts_with("base64:"), "a signature without its prefix", sig);
  // Skips the 7 characters of "base64:", whose presence was just required; what remains must be
  // URL-safe base64 without padding.
  auto signature = base::base64url_decode_unpadded(std::string_view(sig).substr(7));
  fuzz::require(signature.has_value(), "a signature that is not URL-safe base64", sig);
  // A signature cannot cover itself, so `sig` is taken out before the signed text is rendered.
  // This is done on a copy because `sig` and `canonical` still refer into the document.
  base::JsonValue unsigned_token = *token;
  unsigned_token.as_object().erase("sig");
  auto signed_text = base::to_canonical_json(unsigned_token);
  // Takes the same key id and seed as signer_env, so its public key must match the key the command
  // signed with.
  auto signer = effects::PaymentAdmissionSigner::from_env_values(std::string(kKeyId), kSigningKey);
  fuzz::require(signed_text && signer, "the token cannot be checked", out);
  fuzz::require(receipt::ed25519_verify(signer->public_key(), *signed_text, *signature),
                "the signature does not verify under the signing key", out);
}

std::string command_text(cli::PaymentAdmissionCommandError::Kind kind, std::string detail = {}) {
  return cli::PaymentAdmissionCommandError{kind, std::move(detail)}.message();
}

// Replays the input stages in order: UTF-8, parsing, then validation. The first stage that fails
// here decides which code and message the command must have printed, and the later ones are not
// tried.
void check_refusal(const base::JsonValue& document, std::string_view text, const fuzz::EvalRun& run) {
  using Kind = cli::PaymentAdmissionCommandError::Kind;
  // Exactly `status`, `code` and `message`: with the size fixed at 3 and each of them required
  // below, an additional member fails the check.
  fuzz::require(document.is_object() && document.as_object().size() == 3, "an error document of another shape",
                run.out);
  fuzz::require(text_member(document, "status") == "error", "a failure without status error", run.out);
  const std::string& code = text_member(document, "code");
  const std::string& message = text_member(document, "message");

  if (!base::is_valid_utf8(text)) {
    // Built with the path planted for this run, so that the expected message is made from the same
    // input path as the command's.
    const cli::EvalCommandError unreadable = cli::eval_failure(
        cli::EvalCommandError::Kind::kReadInput,
        base::InputError{.kind = base::InputError::Kind::kNotUtf8}.message(), run.input.string());
    fuzz::require(
        code == unreadable.failure_code() && message == unreadable.message(cli::EvalCommand::kPaymentAdmission),
        "input that is not UTF-8 is refused otherwise", run.out);
    return;
  }
  auto request = effects::read_payment_admission_request(text);
  if (!request) {
    // Rendering the error with "{}" as its detail gives the pattern, and hole_of then returns
    // whatever the real message has in that place, or nothing if the surrounding text differs.
    auto cause = fuzz::hole_of(message, command_text(Kind::kParseInput, "{}"));
    fuzz::require(code == cli::PaymentAdmissionCommandError{Kind::kParseInput, {}}.failure_code() && cause &&
                      *cause == request.error().to_string(),
                  "an unreadable request is refused otherwise", run.out);
    // Dereferencing `cause` is sound here because the check above aborts when it is empty.
    fuzz::require(fuzz::is_json_reader_refusal(*cause), "a parse refusal that is not the JSON reader's", run.out);
    return;
  }
  auto issued = effects::validate_payment_admission_request(*request);
  // The command failed on a request that parses, so validation must fail as well; this also has to
  // come before `error()` is read.
  fuzz::require(!issued.has_value(), "a valid request is refused", run.out);
  fuzz::require(issued.error().kind == effects::PaymentAdmissionError::Kind::kEmptyRequestField,
                "a request refused for another reason than an empty member", run.out);
  // Whole messages, one for each member name listed, compared for equality and not as patterns. A
  // member that validation newly refuses when empty must be added here, or its refusal is reported
  // as a finding.
  static const std::vector<std::string> empty_members = [] {
    std::vector<std::string> texts;
    for (std::string_view field : {"principal", "act", "rail", "currency", "counterparty", "run_id",
                                   "authority_digest", "expires_at"}) {
      texts.push_back(effects::PaymentAdmissionError{effects::PaymentAdmissionError::Kind::kEmptyRequestField,
                                                     std::string(field)}
                          .message());
    }
    return texts;
  }();
  fuzz::require(code == cli::PaymentAdmissionCommandError{Kind::kPaymentAdmission, {}}.failure_code() &&
                    std::ranges::find(empty_members, message) != empty_members.end(),
                "a request refused with another text", run.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Has already required a status of 0 or 1 and the same output from a second run, so the else
  // branch below means exit 1.
  const fuzz::EvalRun run = fuzz::check_eval_command<cli::PaymentAdmissionIssueArgs>(
      data, size, cli::run_payment_admission_issue, signer_env());
  // A refusal may quote the input, so only a key the input lacks must stay unprinted.
  fuzz::require(run.out.find(kSigningKey) == std::string::npos || text.find(kSigningKey) != std::string_view::npos,
                "the signing key is printed", run.out);
  // Kept in a local for the whole check, since the checkers hold references into it.
  auto document = base::deserialize_json_value(run.out);
  fuzz::require(document.has_value(), "the output is not one JSON document", run.out);
  if (run.status == 0) {
    check_token(*document, run.out);
  } else {
    check_refusal(*document, text, run);
  }
  return 0;
}
