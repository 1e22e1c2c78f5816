/*
 * Builds errors for the ways running a process can fail and renders them as text. Each
 * ProcessError factory sets a kind and just the fields that message() reads for it, so a new kind
 * needs a matching case there. I/O causes arrive as an IoFailure, which pairs a std::errc with
 * text already rendered.
 */
#include "zelk/process/process_error.h"

#include <fmt/format.h>

#include "zelk/base/file_io.h"

namespace zelk::process {

IoFailure IoFailure::from_os(int error_number) {
  // std::errc enumerators have the errno values, so ENOENT becomes no_such_file_or_directory.
  return {static_cast<std::errc>(error_number), base::os_error_text(error_number)};
}

IoFailure IoFailure::from_os(const std::error_code& ec) {
  // Values from these two categories are taken as errno numbers; a code from another category
  // keeps its text but gets the general kind io_error.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return from_os(ec.value());
  return {std::errc::io_error, base::os_error_text(ec)};
}

IoFailure IoFailure::custom(std::errc kind, std::string text) { return {kind, std::move(text)}; }

ProcessError ProcessError::io(std::string context, IoFailure failure) {
  ProcessError e;
  e.kind_ = Kind::kIo;
  e.context_ = std::move(context);
  e.detail_ = std::move(failure.text);
  e.io_kind_ = failure.kind;
  return e;
}

ProcessError ProcessError::json(std::string context, std::string error) {
  ProcessError e;
  e.kind_ = Kind::kJson;
  e.context_ = std::move(context);
  e.detail_ = std::move(error);
  return e;
}

ProcessError ProcessError::missing_command() {
  ProcessError e;
  e.kind_ = Kind::kMissingCommand;
  return e;
}

ProcessError ProcessError::sandbox_violation(std::string message) {
  ProcessError e;
  e.kind_ = Kind::kSandboxViolation;
  // The whole message goes into context_, as message() prints no detail_ for this kind.
  e.context_ = std::move(message);
  return e;
}

ProcessError ProcessError::credential_delivery(std::string delivery_error_text) {
  ProcessError e;
  e.kind_ = Kind::kCredentialDelivery;
  e.context_ = std::move(delivery_error_text);
  return e;
}

std::string ProcessError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return fmt::format("runtime I/O failed while {}: {}", context_, detail_);
    case Kind::kJson:
      return fmt::format("JSON serialization failed while {}: {}", context_, detail_);
    case Kind::kMissingCommand:
      return "cli-tool source is missing command";
    case Kind::kSandboxViolation:
      return fmt::format("sandbox violation: {}", context_);
    case Kind::kCredentialDelivery:
      return fmt::format("credential delivery failed: {}", context_);
  }
  // Reached only if kind_ matches none of the cases above.
  return {};
}

}  // namespace zelk::process
