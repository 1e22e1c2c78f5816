/*
 * Turns the failure values of the command front ends into display texts and, for some, into
 * failure codes. Each function picks by kind: a fixed wording wraps detail, or detail passes
 * through unchanged because it already is the whole message. The eval texts also depend on the
 * command, whose words come from one shared helper.
 */
#include "zelk/cli/command_errors.h"

#include <fmt/format.h>

namespace zelk::cli {

std::string DoctorCommandError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize doctor report: {}", detail);
  return detail;
}

std::string ConfigCommandError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize config: {}", detail);
  return detail;
}

namespace {

// The words fill the middle of larger messages, so they carry no surrounding blanks.
std::string_view eval_command_word(EvalCommand command) {
  switch (command) {
    case EvalCommand::kKernel:
      return "kernel";
    case EvalCommand::kParser:
      return "parser";
    case EvalCommand::kPaymentAdmission:
      return "payment admission";
  }
  // Reached only by a value outside the enumerators, since each one returns above.
  return "parser";
}

}  // namespace

// Payment admission takes the verb "issue" where the other two take "eval".
std::string eval_requires_json_message(EvalCommand command) {
  std::string_view line = command == EvalCommand::kPaymentAdmission ? "issue" : "eval";
  return fmt::format("zelk {} {} requires --json", eval_command_word(command), line);
}

// The error does not store its command, so the caller must pass the one that failed; it changes
// only the read and serialize texts.
std::string EvalCommandError::message(EvalCommand command) const {
  std::string_view word = eval_command_word(command);
  switch (kind) {
    case Kind::kCurrentDirectory:
      return fmt::format("failed to resolve cwd: {}", detail);
    case Kind::kInvalidArgs:
    case Kind::kEvaluation:
      return detail;
    case Kind::kReadInput:
      return fmt::format("failed to read {} input {}: {}", word, path, detail);
    case Kind::kReadStdin:
      return fmt::format("failed to read {} input stdin: {}", word, detail);
    case Kind::kSerializeOutput:
      // This text ends in "output" where the others say "result", so the shared format below does
      // not fit.
      if (command == EvalCommand::kPaymentAdmission) {
        return fmt::format("failed to serialize payment admission output: {}", detail);
      }
      return fmt::format("failed to serialize {} result: {}", word, detail);
  }
  return detail;
}

// Apart from kEvaluation, whose code was carried in, the kinds map to fixed literals. The carried
// code is returned as a view into this object, which must outlive it.
std::string_view EvalCommandError::failure_code() const {
  switch (kind) {
    case Kind::kCurrentDirectory:
      return "current_directory";
    case Kind::kInvalidArgs:
      return "invalid_args";
    case Kind::kReadInput:
      return "read_input";
    case Kind::kReadStdin:
      return "read_stdin";
    case Kind::kEvaluation:
      return code;
    case Kind::kSerializeOutput:
      return "serialize_output";
  }
  return code;
}

// Validation failures name the location and code instead of path, so those two fields must be
// filled for that kind.
std::string PolicyCommandError::message() const {
  switch (kind) {
    case Kind::kRead:
      return fmt::format("failed to read policy {}: {}", path, detail);
    case Kind::kInvalidJson:
      return fmt::format("invalid JSON policy {}: {}", path, detail);
    case Kind::kValidation:
      return fmt::format("{} failed validation ({}): {}", location, code, detail);
    case Kind::kSerialize:
      return fmt::format("failed to serialize policy: {}", detail);
  }
  return detail;
}

std::string VerifyCommandError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize report: {}", detail);
  return detail;
}

std::string_view PaymentAdmissionCommandError::failure_code() const {
  switch (kind) {
    case Kind::kMissingSigningEnv:
      return "missing_signing_env";
    case Kind::kParseInput:
      return "parse_input";
    case Kind::kPaymentAdmission:
      return "payment_admission";
  }
  return "payment_admission";
}

// The missing environment text is fixed, and detail is ignored for it.
std::string PaymentAdmissionCommandError::message() const {
  switch (kind) {
    case Kind::kMissingSigningEnv:
      return "zelk payment admission issue requires ZELK_PAYMENT_ADMISSION_KID and ZELK_PAYMENT_ADMISSION_SIGNING_KEY";
    case Kind::kParseInput:
      return fmt::format("failed to parse payment admission input: {}", detail);
    case Kind::kPaymentAdmission:
      return detail;
  }
  return detail;
}

}  // namespace zelk::cli
