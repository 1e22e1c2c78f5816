#include "zelk/cli/command_errors.h"

#include <fmt/format.h>

namespace zelk::cli {

std::string ListCommandError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize list output: {}", detail);
  return detail;
}

std::string DoctorCommandError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize doctor report: {}", detail);
  return detail;
}

std::string ExportCommandError::message() const {
  if (kind == Kind::kIo) return fmt::format("{}: {}", what, system);
  return what;
}

std::string PublicApiError::message(std::string_view operation) const {
  switch (kind) {
    case Kind::kHttp:
      return first;
    case Kind::kStatus:
      return fmt::format("zelk-api {} returned HTTP {}: {}", operation, http_status, first);
    case Kind::kInvalidJson:
      return fmt::format("zelk-api {} returned invalid JSON: {}", operation, first);
    case Kind::kApi:
      return fmt::format("zelk-api {} returned error [{}]: {}", operation, first, second);
  }
  return first;
}

std::string LoginCommandError::message() const {
  switch (kind) {
    case Kind::kUnknownFlag:
      return fmt::format("unknown login flag {}", detail);
    case Kind::kHttp:
      return fmt::format("failed to initialize HTTP transport: {}", detail);
    case Kind::kApi:
      return api.message("login");
    case Kind::kMissingSignInUrl:
      return "public API login response did not include a browser sign-in URL";
    case Kind::kTimedOut:
      return "public API login timed out before completion";
    case Kind::kMissingToken:
      return "public API login completed without an API token";
    case Kind::kConfig:
      return detail;
    case Kind::kSerialize:
      return fmt::format("failed to serialize login result: {}", detail);
  }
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

std::string PublishCommandError::message() const {
  switch (kind) {
    case Kind::kMissingReceiptPath:
      return "zelk publish requires a receipt JSON path";
    case Kind::kTooManyReceiptPaths:
      return "zelk publish accepts exactly one receipt JSON path";
    case Kind::kUnknownFlag:
      return fmt::format("unknown publish flag {}", detail);
    case Kind::kReadReceipt:
      return fmt::format("failed to read receipt {}: {}", path, detail);
    case Kind::kInvalidReceiptJson:
      return fmt::format("receipt {} is not valid JSON: {}", path, detail);
    case Kind::kMissingToken:
      return "missing public API token; run `zelk login`, pass --token, or set ZELK_PUBLIC_API_TOKEN";
    case Kind::kHttp:
      return fmt::format("failed to initialize HTTP transport: {}", detail);
    case Kind::kConfig:
      return detail;
    case Kind::kApi:
      return api.message("publish");
    case Kind::kSerialize:
      return fmt::format("failed to serialize publish result: {}", detail);
  }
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
