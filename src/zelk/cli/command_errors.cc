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

std::string EvalCommandError::message(EvalCommand command) const {
  std::string_view word = command == EvalCommand::kKernel ? "kernel" : "parser";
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
      return fmt::format("failed to serialize {} result: {}", word, detail);
  }
  return detail;
}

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

std::string PaymentAdmissionIssuerError::message() const {
  switch (kind) {
    case Kind::kMissingKeyId:
      return "payment admission signer key id is missing";
    case Kind::kMalformedKey:
      return "payment admission signer key material is malformed";
    case Kind::kCanonicalJson:
      return "payment admission canonical JSON serialization failed";
    case Kind::kEmptyField:
      return fmt::format("payment admission request field {} is empty", field);
  }
  return field;
}

}  // namespace zelk::cli
