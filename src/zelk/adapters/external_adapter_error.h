// The two errors of the external adapter protocol: `ExternalAdapterError`
// belongs to one adapter invocation (process run, frame reading, response
// checks), `ExternalAdapterStepError` to the step that loads the manifest,
// builds the invocation and maps the response, wrapping the first unchanged.
// Users only ever see their message texts, all spelt in the .cc file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelk::adapters {

// A value made of a kind and up to three text details, whose meaning depends on the kind. The
// constructor is private, so new errors come from the factories, and each of them settles which
// detail goes where.
class ExternalAdapterError {
 public:
  // A new kind needs a factory and a case in message(); without the case its text would be empty.
  enum class Kind {
    kResponseProtocolVersion,
    kResponseSchema,
    kUnsupportedTransport,
    kTransportMissingCommand,
    kCommandEmpty,
    kInvocationAdapterIdMismatch,
    kUnsupportedSourceType,
    kStartupTimeoutNotPositive,
    kInvocationTimeoutNotPositive,
    kInvocationEnvValueNotString,
    kSandboxDenied,
    kProcessTimedOut,
    kProcessExited,
    kNoStdoutResponse,
    kResponseTooLarge,
    kAmbientCredentialDelivery,
    kUnexpectedCredentialRequest,
    kUnsupportedFrameSchema,
    kResponseFieldMismatch,
    kProcessIo,
    kJson,
  };

  static ExternalAdapterError response_protocol_version(std::string found);
  static ExternalAdapterError response_schema(std::string found);
  // `kind_variant` is the transport kind by its variant name ("Http").
  static ExternalAdapterError unsupported_transport(std::string kind_variant);
  static ExternalAdapterError transport_missing_command();
  static ExternalAdapterError command_empty();
  static ExternalAdapterError invocation_adapter_id_mismatch(std::string invocation_id, std::string manifest_id);
  static ExternalAdapterError unsupported_source_type(std::string adapter_id, std::string source_type);
  static ExternalAdapterError startup_timeout_not_positive();
  static ExternalAdapterError invocation_timeout_not_positive();
  static ExternalAdapterError invocation_env_value_not_string(std::string name);
  static ExternalAdapterError sandbox_denied(std::string text);
  static ExternalAdapterError process_timed_out(uint64_t invocation_ms);
  // `status` is the rendered wait status ("exit status: 1", "signal: 9 (SIGKILL)").
  static ExternalAdapterError process_exited(std::string status);
  // The frame reader also uses this when the output holds nothing but white space.
  static ExternalAdapterError no_stdout_response();
  static ExternalAdapterError response_too_large(uint64_t limit);
  static ExternalAdapterError ambient_credential_delivery();
  // The id comes from the adapter's own frame; the frame reader redacts credential values in it
  // before passing it here.
  static ExternalAdapterError unexpected_credential_request(std::string request_id);
  static ExternalAdapterError unsupported_frame_schema(std::string schema);
  static ExternalAdapterError response_field_mismatch(std::string member, std::string found, std::string expected);
  static ExternalAdapterError process_io(std::string context, std::string error);
  static ExternalAdapterError json(std::string action, std::string error);

  // The texts SandboxDenied carries.
  static std::string unsupported_profile_text(std::string_view profile);
  static std::string unsupported_cwd_policy_text(std::string_view policy);
  static std::string network_writable_paths_text();
  static std::string cwd_required_text();

  // Lets callers branch on the failure without comparing message texts.
  Kind kind() const { return kind_; }
  std::string message() const;

  // Compares the details as well as the kind, so two timeouts of 100 and 200 ms are not equal.
  friend bool operator==(const ExternalAdapterError&, const ExternalAdapterError&) = default;

 private:
  // Must stay non-explicit, because the factories return braced lists such as {kind, text}.
  // Details that are not given stay empty.
  ExternalAdapterError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Kind kind_;
  // The three details, filled from a_ onwards; the factory for the kind says what each one holds.
  std::string a_;
  std::string b_;
  std::string c_;
};

// A step failure: either one of its own kinds with up to two details, or an adapter error held
// whole.
class ExternalAdapterStepError {
 public:
  enum class Kind {
    kMissingManifest,
    kInlineManifestNotObject,
    kManifestPathNotRelative,
    kManifestPathEscapesSkillDirectory,
    kManifestUnreadable,
    kSourceMetadataNotString,
    kResponseExitCodeOutOfRange,
    kJson,
    kAdapter,
  };

  static ExternalAdapterStepError missing_manifest();
  static ExternalAdapterStepError inline_manifest_not_object();
  static ExternalAdapterStepError manifest_path_not_relative(std::string path);
  static ExternalAdapterStepError manifest_path_escapes(std::string path, std::string skill_dir);
  static ExternalAdapterStepError manifest_unreadable(std::string path, std::string error);
  static ExternalAdapterStepError source_metadata_not_string(std::string member);
  static ExternalAdapterStepError response_exit_code_out_of_range(int64_t exit_code);
  static ExternalAdapterStepError json(std::string action, std::string error);
  // Not explicit, so an adapter error converts to a step error without a cast.
  ExternalAdapterStepError(ExternalAdapterError error);  // the wrapping variant

  Kind kind() const { return kind_; }
  // For `kAdapter`, exactly the wrapped error's message.
  std::string message() const;

  // Takes in wrapped_, so two kAdapter errors are equal only if the errors inside them are.
  friend bool operator==(const ExternalAdapterStepError&, const ExternalAdapterStepError&) = default;

 private:
  // Leaves wrapped_ at std::monostate, so it must not be called with kAdapter.
  ExternalAdapterStepError(Kind kind, std::string a = {}, std::string b = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
  // Holds an adapter error for kAdapter and std::monostate for the other kinds. The monostate
  // comes first because ExternalAdapterError has no default constructor and the variant needs an
  // alternative it can start with.
  std::variant<std::monostate, ExternalAdapterError> wrapped_;
};

}  // namespace zelk::adapters
