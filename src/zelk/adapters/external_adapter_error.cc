/*
 * Builds the external adapter errors and turns them into text. A factory stores a kind and its
 * details as plain strings, by position; message() later picks the sentence by kind and puts the
 * same positions into its placeholders. A factory and its case in message() must therefore change
 * together. The step error works the same way for its own kinds, and passes on the text of an
 * adapter error it wraps.
 */
#include "zelk/adapters/external_adapter_error.h"

#include <fmt/format.h>

namespace zelk::adapters {

namespace {
using AdapterErrorKind = ExternalAdapterError::Kind;
using StepErrorKind = ExternalAdapterStepError::Kind;
}  // namespace

ExternalAdapterError ExternalAdapterError::response_protocol_version(std::string found) {
  return {AdapterErrorKind::kResponseProtocolVersion, std::move(found)};
}
ExternalAdapterError ExternalAdapterError::response_schema(std::string found) {
  return {AdapterErrorKind::kResponseSchema, std::move(found)};
}
ExternalAdapterError ExternalAdapterError::unsupported_transport(std::string kind_variant) {
  return {AdapterErrorKind::kUnsupportedTransport, std::move(kind_variant)};
}
ExternalAdapterError ExternalAdapterError::transport_missing_command() {
  return {AdapterErrorKind::kTransportMissingCommand};
}
ExternalAdapterError ExternalAdapterError::command_empty() { return {AdapterErrorKind::kCommandEmpty}; }
// Both ids are strings, so swapped arguments still compile and give a message that blames the
// wrong side: the invocation's id must come first, the manifest's second.
ExternalAdapterError ExternalAdapterError::invocation_adapter_id_mismatch(std::string invocation_id,
                                                                          std::string manifest_id) {
  return {AdapterErrorKind::kInvocationAdapterIdMismatch, std::move(invocation_id), std::move(manifest_id)};
}
ExternalAdapterError ExternalAdapterError::unsupported_source_type(std::string adapter_id, std::string source_type) {
  return {AdapterErrorKind::kUnsupportedSourceType, std::move(adapter_id), std::move(source_type)};
}
ExternalAdapterError ExternalAdapterError::startup_timeout_not_positive() {
  return {AdapterErrorKind::kStartupTimeoutNotPositive};
}
ExternalAdapterError ExternalAdapterError::invocation_timeout_not_positive() {
  return {AdapterErrorKind::kInvocationTimeoutNotPositive};
}
ExternalAdapterError ExternalAdapterError::invocation_env_value_not_string(std::string name) {
  return {AdapterErrorKind::kInvocationEnvValueNotString, std::move(name)};
}
ExternalAdapterError ExternalAdapterError::sandbox_denied(std::string text) {
  return {AdapterErrorKind::kSandboxDenied, std::move(text)};
}
// The number is stored as decimal text and message() adds the unit, so the caller must pass
// milliseconds: 30000 reads "timed out after 30000ms".
ExternalAdapterError ExternalAdapterError::process_timed_out(uint64_t invocation_ms) {
  return {AdapterErrorKind::kProcessTimedOut, std::to_string(invocation_ms)};
}
ExternalAdapterError ExternalAdapterError::process_exited(std::string status) {
  return {AdapterErrorKind::kProcessExited, std::move(status)};
}
ExternalAdapterError ExternalAdapterError::no_stdout_response() { return {AdapterErrorKind::kNoStdoutResponse}; }
// The limit is in bytes, since message() puts that unit after it: 1024 reads "exceeded 1024
// bytes".
ExternalAdapterError ExternalAdapterError::response_too_large(uint64_t limit) {
  return {AdapterErrorKind::kResponseTooLarge, std::to_string(limit)};
}
ExternalAdapterError ExternalAdapterError::ambient_credential_delivery() {
  return {AdapterErrorKind::kAmbientCredentialDelivery};
}
ExternalAdapterError ExternalAdapterError::unexpected_credential_request(std::string request_id) {
  return {AdapterErrorKind::kUnexpectedCredentialRequest, std::move(request_id)};
}
ExternalAdapterError ExternalAdapterError::unsupported_frame_schema(std::string schema) {
  return {AdapterErrorKind::kUnsupportedFrameSchema, std::move(schema)};
}
// The one kind that fills all three details. With "adapter_id", "a1" and "a2" the message is
// "external adapter response adapter_id was 'a1', expected 'a2'".
ExternalAdapterError ExternalAdapterError::response_field_mismatch(std::string member, std::string found,
                                                                   std::string expected) {
  return {AdapterErrorKind::kResponseFieldMismatch, std::move(member), std::move(found), std::move(expected)};
}
// The context follows the word "while" in the message, so it must be a phrase such as "reading the
// response", without a final stop.
ExternalAdapterError ExternalAdapterError::process_io(std::string context, std::string error) {
  return {AdapterErrorKind::kProcessIo, std::move(context), std::move(error)};
}
// The action also follows "while"; the frame reader passes, for instance, "parsing external
// adapter response frame".
ExternalAdapterError ExternalAdapterError::json(std::string action, std::string error) {
  return {AdapterErrorKind::kJson, std::move(action), std::move(error)};
}

// Gives only the reason, not an error. The caller hands it to sandbox_denied(), and message() then
// puts "external adapter sandbox denied: " in front.
std::string ExternalAdapterError::unsupported_profile_text(std::string_view profile) {
  return fmt::format("unsupported external adapter sandbox profile '{}'", profile);
}
std::string ExternalAdapterError::unsupported_cwd_policy_text(std::string_view policy) {
  return fmt::format("unsupported external adapter cwd policy '{}'", policy);
}
std::string ExternalAdapterError::network_writable_paths_text() {
  return "network sandbox cannot declare writable paths; use unrestricted-local-dev for combined local write and "
         "network access";
}
std::string ExternalAdapterError::cwd_required_text() {
  return "external adapter invocation cwd is required unless the process manifest points at an absolute adapter "
         "script";
}

// The switch names every kind and has no default, which lets a compiler that warns about unhandled
// enumerators point at a new kind without a text. Kinds without details return a fixed sentence
// and ignore a_, b_ and c_.
std::string ExternalAdapterError::message() const {
  switch (kind_) {
    case AdapterErrorKind::kResponseProtocolVersion:
      return fmt::format("external adapter response uses unsupported protocol version '{}'", a_);
    case AdapterErrorKind::kResponseSchema:
      return fmt::format("external adapter response schema '{}' is unsupported", a_);
    case AdapterErrorKind::kUnsupportedTransport:
      return fmt::format("external adapter manifest uses unsupported transport '{}'", a_);
    case AdapterErrorKind::kTransportMissingCommand:
      return "external adapter process transport is missing command";
    case AdapterErrorKind::kCommandEmpty:
      return "external adapter process command is empty";
    case AdapterErrorKind::kInvocationAdapterIdMismatch:
      return fmt::format("external adapter invocation adapter id '{}' does not match manifest adapter id '{}'", a_, b_);
    case AdapterErrorKind::kUnsupportedSourceType:
      return fmt::format("external adapter '{}' does not support source type '{}'", a_, b_);
    case AdapterErrorKind::kStartupTimeoutNotPositive:
      return "external adapter startup timeout must be greater than zero";
    case AdapterErrorKind::kInvocationTimeoutNotPositive:
      return "external adapter invocation timeout must be greater than zero";
    case AdapterErrorKind::kInvocationEnvValueNotString:
      return fmt::format("external adapter invocation env value '{}' must be a string", a_);
    // The detail is already a full reason. For a profile "x" the whole text is "external adapter
    // sandbox denied: unsupported external adapter sandbox profile 'x'".
    case AdapterErrorKind::kSandboxDenied:
      return fmt::format("external adapter sandbox denied: {}", a_);
    case AdapterErrorKind::kProcessTimedOut:
      return fmt::format("external adapter process timed out after {}ms", a_);
    case AdapterErrorKind::kProcessExited:
      return fmt::format("external adapter process exited before returning an accepted response: {}", a_);
    case AdapterErrorKind::kNoStdoutResponse:
      return "external adapter process returned no stdout response";
    case AdapterErrorKind::kResponseTooLarge:
      return fmt::format("external adapter process response exceeded {} bytes", a_);
    case AdapterErrorKind::kAmbientCredentialDelivery:
      return "external adapter process credential delivery must use structured credential refs, not ambient child "
             "environment";
    case AdapterErrorKind::kUnexpectedCredentialRequest:
      return fmt::format("external adapter process made an unexpected credential request '{}'", a_);
    case AdapterErrorKind::kUnsupportedFrameSchema:
      return fmt::format("external adapter process returned unsupported frame schema '{}'", a_);
    // The member name stands bare while both values are quoted, so an empty value is still visible
    // as ''.
    case AdapterErrorKind::kResponseFieldMismatch:
      return fmt::format("external adapter response {} was '{}', expected '{}'", a_, b_, c_);
    case AdapterErrorKind::kProcessIo:
      return fmt::format("external adapter process I/O failed while {}: {}", a_, b_);
    // Word for word the text of the step error's kJson case, so a reader of the message can't tell
    // the two classes apart by it; kind() can.
    case AdapterErrorKind::kJson:
      return fmt::format("external adapter JSON failed while {}: {}", a_, b_);
  }
  // Reached only if kind_ holds a value outside the enumerators; it gives an empty text and keeps
  // a return on that path.
  return {};
}

ExternalAdapterStepError ExternalAdapterStepError::missing_manifest() { return {StepErrorKind::kMissingManifest}; }
ExternalAdapterStepError ExternalAdapterStepError::inline_manifest_not_object() {
  return {StepErrorKind::kInlineManifestNotObject};
}
ExternalAdapterStepError ExternalAdapterStepError::manifest_path_not_relative(std::string path) {
  return {StepErrorKind::kManifestPathNotRelative, std::move(path)};
}
// The path as declared comes first and the skill directory second, in the order the message quotes
// them.
ExternalAdapterStepError ExternalAdapterStepError::manifest_path_escapes(std::string path, std::string skill_dir) {
  return {StepErrorKind::kManifestPathEscapesSkillDirectory, std::move(path), std::move(skill_dir)};
}
ExternalAdapterStepError ExternalAdapterStepError::manifest_unreadable(std::string path, std::string error) {
  return {StepErrorKind::kManifestUnreadable, std::move(path), std::move(error)};
}
ExternalAdapterStepError ExternalAdapterStepError::source_metadata_not_string(std::string member) {
  return {StepErrorKind::kSourceMetadataNotString, std::move(member)};
}
// Takes 64 bits so that the message can show in full a code that a 32-bit one can't hold, such as
// 4294967296.
ExternalAdapterStepError ExternalAdapterStepError::response_exit_code_out_of_range(int64_t exit_code) {
  return {StepErrorKind::kResponseExitCodeOutOfRange, std::to_string(exit_code)};
}
ExternalAdapterStepError ExternalAdapterStepError::json(std::string action, std::string error) {
  return {StepErrorKind::kJson, std::move(action), std::move(error)};
}
// Sets the kind and the wrapped error together, which message() relies on for kAdapter. The step
// error's own details stay empty, as the wrapped error carries its own.
ExternalAdapterStepError::ExternalAdapterStepError(ExternalAdapterError error)
    : kind_(StepErrorKind::kAdapter), wrapped_(std::move(error)) {}

// Same scheme as the adapter error's message(), with at most two details and one kind that
// delegates.
std::string ExternalAdapterStepError::message() const {
  switch (kind_) {
    // The sentence lists the four places a manifest can be given, so it has to follow a change to
    // the accepted member names.
    case StepErrorKind::kMissingManifest:
      return "external adapter source is missing a manifest at source.external_adapter.manifest, "
             "source.external_adapter.manifest_path, source.external_adapter_manifest, or "
             "source.external_adapter_manifest_path";
    case StepErrorKind::kInlineManifestNotObject:
      return "external adapter inline manifest must be an object";
    case StepErrorKind::kManifestPathNotRelative:
      return fmt::format("external adapter manifest_path must be a relative path below the skill directory: '{}'", a_);
    case StepErrorKind::kManifestPathEscapesSkillDirectory:
      return fmt::format("external adapter manifest_path '{}' escapes the skill directory '{}'", a_, b_);
    case StepErrorKind::kManifestUnreadable:
      return fmt::format("external adapter manifest file '{}' could not be read: {}", a_, b_);
    case StepErrorKind::kSourceMetadataNotString:
      return fmt::format("external adapter source metadata '{}' must be a string when present", a_);
    case StepErrorKind::kResponseExitCodeOutOfRange:
      return fmt::format("external adapter response exit_code {} does not fit in a runtime process exit code", a_);
    case StepErrorKind::kJson:
      return fmt::format("external adapter JSON failed while {}: {}", a_, b_);
    // std::get throws if the variant holds no adapter error. That can't happen through the
    // factories above, since none of them uses kAdapter; a new one must keep to this.
    case StepErrorKind::kAdapter:
      return std::get<ExternalAdapterError>(wrapped_).message();
  }
  // As in the adapter error, only for a kind outside the enumerators.
  return {};
}

}  // namespace zelk::adapters
