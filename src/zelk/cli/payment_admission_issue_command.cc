// Front end of `zelk payment admission issue`: reads one payment admission
// request, signs it with the key id and seed from the environment and prints
// the token. The request is parsed before the signing variables are looked
// at, and no text of the key is ever printed.
#include <string>

#include "zelk/base/unicode.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/eval_front_end.h"
#include "zelk/effects/payment_admission.h"

namespace zelk::cli {
namespace {

// A request is a few hundred bytes; a larger input is refused unread.
constexpr size_t kPaymentAdmissionInputMaxBytes = size_t{1} << 20;

using PaymentKind = PaymentAdmissionCommandError::Kind;

std::unexpected<EvalCommandError> payment_failure(PaymentKind kind, std::string detail = {}) {
  PaymentAdmissionCommandError error{kind, std::move(detail)};
  return std::unexpected(eval_evaluation_failure(error.failure_code(), error.message()));
}

std::expected<std::string, EvalCommandError> issue(const std::string& text, const base::Environment& env) {
  auto request = effects::read_payment_admission_request(text);
  if (!request) return payment_failure(PaymentKind::kParseInput, request.error().to_string());
  auto key_id = env.get("ZELK_PAYMENT_ADMISSION_KID");
  auto signing_key = env.get("ZELK_PAYMENT_ADMISSION_SIGNING_KEY");
  if (!key_id || base::trim_unicode(*key_id).empty() || !signing_key || base::trim_unicode(*signing_key).empty()) {
    return payment_failure(PaymentKind::kMissingSigningEnv);
  }
  auto signer = effects::PaymentAdmissionSigner::from_env_values(std::string(*key_id), *signing_key);
  if (!signer) return payment_failure(PaymentKind::kPaymentAdmission, signer.error().message());
  auto issued = effects::issue_payment_admission_token(*request, *signer);
  if (!issued) return payment_failure(PaymentKind::kPaymentAdmission, issued.error().message());
  auto document = effects::write_payment_admission_output("success", *issued);
  if (!document) return std::unexpected(eval_failure(EvalCommandError::Kind::kSerializeOutput, document.error()));
  return std::move(*document);
}

}  // namespace

int run_payment_admission_issue(const PaymentAdmissionIssueArgs& args, Io& io) {
  const EvalFrame frame{EvalCommand::kPaymentAdmission, args.input_path, args.json, kPaymentAdmissionInputMaxBytes,
                        std::nullopt};
  return run_eval_document_front_end(frame, [&io](const std::string& text) { return issue(text, io.env()); }, io);
}

}  // namespace zelk::cli
