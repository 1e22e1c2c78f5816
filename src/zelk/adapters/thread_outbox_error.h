// The two failures of a thread-outbox provider step: the step's own
// (source block, files, dynamic push, output) and the provider's (gates,
// process, reply). Each kind keeps the values its fixed message shows; the
// adapter entry renders the step error into the runtime's skill failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zelk::adapters {

class ThreadOutboxProviderFailure {
 public:
  enum class Kind {
    kAdapterIdMismatch,
    kProviderMismatch,
    kOperationNotSupported,
    kUnsupportedTransport,
    kMissingProcessCommand,
    kEmptyProcessCommand,
    kProcessTimedOut,
    kProcessFailed,
    kResponseTooLarge,
    kStderrTooLarge,
    kEmptyResponse,
    kOutputNotObject,
    kSecretLikeField,
    kObservationAdapterIdMismatch,
    kObservationProviderMismatch,
    kObservationOperationMismatch,
    kObservationRequestIdMismatch,
    kMissingProviderLocator,
    kJson,
    kIo,
  };

  // Texts are shown in the order given: manifest then request for the two
  // gate mismatches, expected then got for the observation mismatches,
  // context then error for Json and Io, status then standard error for
  // ProcessFailed.
  static ThreadOutboxProviderFailure of(Kind kind, std::string first = {}, std::string second = {}) {
    return ThreadOutboxProviderFailure(kind, std::move(first), std::move(second), 0);
  }
  // ProcessTimedOut (milliseconds), ResponseTooLarge and StderrTooLarge (bytes).
  static ThreadOutboxProviderFailure limit(Kind kind, uint64_t number) {
    return ThreadOutboxProviderFailure(kind, {}, {}, number);
  }

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const ThreadOutboxProviderFailure&, const ThreadOutboxProviderFailure&) = default;

 private:
  ThreadOutboxProviderFailure(Kind kind, std::string first, std::string second, uint64_t number)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)), number_(number) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  uint64_t number_;
};

class ThreadOutboxStepError {
 public:
  enum class Kind {
    kMissingSource,
    kSourceNotObject,
    kMissingSourceField,
    kSourceFieldNotString,
    kInvalidOperation,
    kPathNotRelative,
    kPathEscapesSkillDirectory,
    kFileUnreadable,
    kJson,
    kDynamicInputMissing,
    kDynamicInputWrongType,
    kDynamicInputMissingString,
    kProvider,
  };

  // Values in the order the message shows them: PathNotRelative (member,
  // path), PathEscapesSkillDirectory (path, member, skill directory),
  // FileUnreadable (member, path, I/O error), Json (context, error),
  // DynamicInputWrongType (input, what it must be), DynamicInputMissingString
  // (input, member).
  static ThreadOutboxStepError of(Kind kind, std::string first = {}, std::string second = {}, std::string third = {}) {
    return ThreadOutboxStepError(kind, std::move(first), std::move(second), std::move(third));
  }
  ThreadOutboxStepError(ThreadOutboxProviderFailure failure) : kind_(Kind::kProvider), provider_(std::move(failure)) {}

  Kind kind() const { return kind_; }
  // The carried failure of a Provider error, else nothing.
  const ThreadOutboxProviderFailure* provider() const { return provider_ ? &*provider_ : nullptr; }
  std::string message() const;

 private:
  ThreadOutboxStepError(Kind kind, std::string first, std::string second, std::string third)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)), third_(std::move(third)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  std::string third_;
  std::optional<ThreadOutboxProviderFailure> provider_;
};

}  // namespace zelk::adapters
