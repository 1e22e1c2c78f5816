// The failures of the command front ends and the exact texts they display.
// Front ends print these after "zelk: " (or their own prefix), put them into
// failure documents, or, for refusals found while parsing, use them as the
// usage message. Inner errors of other subsystems (runtime, HTTP transport,
// local configuration, receipt store) are carried as their own display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::cli {

struct DoctorCommandError {
  enum class Kind { kRuntime, kSerialize };
  Kind kind;
  std::string detail;
  std::string message() const;
};

struct ConfigCommandError {
  enum class Kind { kUsage, kConfig, kSerialize };
  Kind kind;
  std::string detail;
  std::string message() const;
};

enum class EvalCommand { kKernel, kParser, kPaymentAdmission };

// The line a call without --json is refused with: "zelk kernel eval requires
// --json", ..., "zelk payment admission issue requires --json".
std::string eval_requires_json_message(EvalCommand command);

// The failure of `kernel eval`, `parser eval` and `payment admission issue`;
// they differ only in the words naming the command.
struct EvalCommandError {
  enum class Kind { kCurrentDirectory, kInvalidArgs, kReadInput, kReadStdin, kEvaluation, kSerializeOutput };
  Kind kind;
  std::string path;    // read input
  std::string detail;  // system error, carried message, or writer error
  std::string code;    // evaluation: the carried code
  std::string message(EvalCommand command) const;
  // The failure code of the JSON document ("read_input", ...).
  std::string_view failure_code() const;
  // 64 for invalid arguments, 1 otherwise.
  int exit_status() const { return kind == Kind::kInvalidArgs ? 64 : 1; }
};

struct PolicyCommandError {
  enum class Kind { kRead, kInvalidJson, kValidation, kSerialize };
  Kind kind;
  std::string path;      // read, invalid json
  std::string detail;    // system error, reader error, writer error; validation: the message
  std::string code;      // validation
  std::string location;  // validation
  std::string message() const;
};

// `verify`: three message variants shown unchanged (the first is the usage
// refusal) and the serialize failure.
struct VerifyCommandError {
  enum class Kind { kUsage, kMessage, kFailure, kSerialize };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// The failures of `payment admission issue` past its input frame (the frame's
// own are EvalCommandError's), each with its failure code.
struct PaymentAdmissionCommandError {
  enum class Kind { kMissingSigningEnv, kParseInput, kPaymentAdmission };
  Kind kind;
  std::string detail;  // the reader's error, or the signer's or issuer's message
  std::string_view failure_code() const;
  std::string message() const;
};

}  // namespace zelk::cli
