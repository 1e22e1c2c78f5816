/*
 * Renders the two thread-outbox error types as text by switching on the kind and filling a fixed
 * sentence with the stored values. A step error that carries a provider failure hands the
 * rendering to that failure, so its text passes through without a further prefix. Nothing is
 * cached or changed, so `message()` can be called repeatedly. Placeholders are positional: the
 * order in which a caller hands values to `of` decides where they appear.
 */
#include "zelk/adapters/thread_outbox_error.h"

#include <fmt/format.h>

namespace zelk::adapters {

// Reads only the members its kind uses. Values that were never supplied are empty strings or 0, so
// a failure built with the wrong factory still renders, but with gaps.
std::string ThreadOutboxProviderFailure::message() const {
  using K = Kind;
  // There is no default label, which lets a compiler with switch warnings enabled point out a
  // newly added kind that has no text here.
  switch (kind_) {
    case K::kAdapterIdMismatch:
      return fmt::format("thread outbox provider adapter id mismatch: manifest '{}', request '{}'", first_, second_);
    case K::kProviderMismatch:
      return fmt::format("thread outbox provider provider mismatch: manifest '{}', request '{}'", first_, second_);
    case K::kOperationNotSupported:
      return fmt::format("thread outbox provider manifest does not support operation '{}'", first_);
    case K::kUnsupportedTransport:
      return "thread outbox provider v1 only supports process transport";
    case K::kMissingProcessCommand:
      return "thread outbox provider process command is missing";
    case K::kEmptyProcessCommand:
      return "thread outbox provider process command is empty";
    // The number comes from `limit`, the factory for the three kinds that show one. Building this
    // kind with `of` would leave it at 0 and read "timed out after 0ms".
    case K::kProcessTimedOut:
      return fmt::format("thread outbox provider process timed out after {}ms", number_);
    // The first value is the described wait status and the second is the provider's standard
    // error, already redacted by the process runner.
    case K::kProcessFailed:
      return fmt::format("thread outbox provider process failed with {}: {}", first_, second_);
    case K::kResponseTooLarge:
      return fmt::format("thread outbox provider response exceeded {} bytes", number_);
    case K::kStderrTooLarge:
      return fmt::format("thread outbox provider stderr exceeded {} bytes", number_);
    case K::kEmptyResponse:
      return "thread outbox provider response was empty";
    case K::kOutputNotObject:
      return "thread outbox provider response envelope output must be an object when present";
    case K::kSecretLikeField:
      return fmt::format("thread outbox provider response contained private secret-like field '{}'", first_);
    case K::kObservationAdapterIdMismatch:
      return fmt::format("thread outbox provider observation adapter id mismatch: expected '{}', got '{}'", first_,
                         second_);
    case K::kObservationProviderMismatch:
      return fmt::format("thread outbox provider observation provider mismatch: expected '{}', got '{}'", first_,
                         second_);
    case K::kObservationOperationMismatch:
      return fmt::format("thread outbox provider observation operation mismatch: expected '{}', got '{}'", first_,
                         second_);
    case K::kObservationRequestIdMismatch:
      return fmt::format("thread outbox provider observation request id mismatch: expected '{}', got '{}'", first_,
                         second_);
    case K::kMissingProviderLocator:
      return "accepted thread outbox provider push observation must include provider locator";
    // Both kinds share one form with no "thread outbox provider" lead-in, so the context has to
    // name the activity itself, as in "parsing thread outbox provider observation: " followed by
    // the parser's text.
    case K::kJson:
    case K::kIo:
      return fmt::format("{}: {}", first_, second_);
  }
  // Reached only if the kind holds a value outside the enumerators, since each case returns.
  return {};
}

// Works like the provider's rendering, with up to three texts and no number.
std::string ThreadOutboxStepError::message() const {
  using K = Kind;
  switch (kind_) {
    case K::kMissingSource:
      return "thread-outbox-provider source is missing source.thread_outbox_provider";
    case K::kSourceNotObject:
      return "thread-outbox-provider source.thread_outbox_provider must be an object";
    case K::kMissingSourceField:
      return fmt::format("thread-outbox-provider source.thread_outbox_provider.{} is required", first_);
    case K::kSourceFieldNotString:
      return fmt::format("thread-outbox-provider source.thread_outbox_provider.{} must be a string", first_);
    case K::kInvalidOperation:
      return fmt::format("thread-outbox-provider operation must be push or fetch, got '{}'", first_);
    case K::kPathNotRelative:
      return fmt::format("thread-outbox-provider {} must be a relative path below the skill directory: '{}'", first_,
                         second_);
    // The one arm whose arguments are not in stored order: `of` receives path, member, directory,
    // while the sentence names the member first. Values ("a/../..", "manifest", "/s") give
    // "manifest 'a/../..' escapes the skill directory '/s'".
    case K::kPathEscapesSkillDirectory:
      return fmt::format("thread-outbox-provider {} '{}' escapes the skill directory '{}'", second_, first_, third_);
    case K::kFileUnreadable:
      return fmt::format("thread-outbox-provider {} file '{}' could not be read: {}", first_, second_, third_);
    case K::kJson:
      return fmt::format("thread-outbox-provider JSON failed while {}: {}", first_, second_);
    case K::kDynamicInputMissing:
      return fmt::format("thread-outbox-provider dynamic push input '{}' is required", first_);
    case K::kDynamicInputWrongType:
      return fmt::format("thread-outbox-provider dynamic push input '{}' must be {}", first_, second_);
    case K::kDynamicInputMissingString:
      return fmt::format("thread-outbox-provider dynamic push input '{}' must contain a non-empty '{}' string", first_,
                         second_);
    // The converting constructor fills `provider_`, but `of(Kind::kProvider)` leaves it unset, so
    // the guard yields an empty text instead of dereferencing an empty optional.
    case K::kProvider:
      return provider_ ? provider_->message() : std::string();
  }
  return {};
}

}  // namespace zelk::adapters
