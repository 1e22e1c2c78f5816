// Errors of the process layer. Each kind matches the runtime error of the same
// name one to one (I/O, JSON, missing command, sandbox violation, credential
// delivery), so the run driver takes them over member for member.
#pragma once

#include <string>
#include <system_error>

namespace zelk::process {

// An I/O error as the system shows it: an operating-system error reads
// "<text> (os error <n>)", an error of our own reads its text alone.
struct IoFailure {
  std::errc kind = std::errc::io_error;  // the error's kind, for callers that branch on it
  std::string text;

  static IoFailure from_os(int error_number);
  static IoFailure from_os(const std::error_code& ec);
  static IoFailure custom(std::errc kind, std::string text);
};

class ProcessError {
 public:
  enum class Kind { kIo, kJson, kMissingCommand, kSandboxViolation, kCredentialDelivery };

  // "runtime I/O failed while <context>: <failure>".
  static ProcessError io(std::string context, IoFailure failure);
  // "JSON serialization failed while <context>: <error>".
  static ProcessError json(std::string context, std::string error);
  // "cli-tool source is missing command".
  static ProcessError missing_command();
  // "sandbox violation: <message>".
  static ProcessError sandbox_violation(std::string message);
  // "credential delivery failed: <credential delivery error text>".
  static ProcessError credential_delivery(std::string delivery_error_text);

  Kind kind() const { return kind_; }
  // Io and Json: the context; SandboxViolation and CredentialDelivery: the message.
  const std::string& context() const { return context_; }
  // Io: the I/O failure's text; Json: the writer's error.
  const std::string& detail() const { return detail_; }
  // Io only: the kind of the I/O failure.
  std::errc io_kind() const { return io_kind_; }

  // The fixed message text.
  std::string message() const;

 private:
  Kind kind_ = Kind::kIo;
  std::string context_;
  std::string detail_;
  std::errc io_kind_ = std::errc::io_error;
};

}  // namespace zelk::process
