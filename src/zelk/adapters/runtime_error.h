// The errors of native skill runs: `RuntimeError` (runner, run driver and
// adapters), `SkillRunError` (what the run driver returns) and
// `RunCommandError` (what the command layer prints). Every user-visible text of
// these errors is spelt in runtime_error.cc and nowhere else.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelk::process {
class ProcessError;
}

namespace zelk::adapters {

// One runtime failure. The kinds keep their declared order; the members a kind
// does not use stay empty. Wrapped errors of other layers (parser, credential
// delivery, I/O, JSON) are carried as their rendered text.
class RuntimeError {
 public:
  enum class Kind {
    kIo,
    kParseGraph,
    kValidateGraph,
    kJson,
    kStepMissing,
    kStepMissingSkill,
    kInvalidRunStep,
    kUnsupportedRunStep,
    kGraphBlocked,
    kAuthorityDenied,
    kGraphPlanningFailed,
    kGraphPaused,
    kGraphEscalated,
    kCheckpointGraphMismatch,
    kUnsupportedAdapter,
    kUnsupportedSource,
    kUnsupportedRunnerSelection,
    kMissingCommand,
    kSandboxViolation,
    kCredentialDelivery,
    kEffectState,
    kSkillFileMissing,
    kSkillFailed,
    kReceiptInvalid,
    kSkillParse,
    kSkillValidation,
  };

  // `context` completes "runtime I/O failed while ..."; `source` is the
  // operating system's text.
  static RuntimeError io(std::string context, std::string source);
  static RuntimeError parse_graph(std::string parser_error_text);
  static RuntimeError validate_graph(std::string field_error_text);
  static RuntimeError json(std::string context, std::string source);
  static RuntimeError step_missing(std::string step_id);
  static RuntimeError step_missing_skill(std::string step_id);
  static RuntimeError invalid_run_step(std::string step_id, std::string reason);
  static RuntimeError unsupported_run_step(std::string step_id, std::string run_type);
  static RuntimeError graph_blocked(std::string step_id, std::string reason);
  // `verb` is the verb's capitalised name ("Read", "SpawnChild", ...).
  static RuntimeError authority_denied(std::string verb, std::string step_id, std::string reason);
  static RuntimeError graph_planning_failed(std::string step_id, std::string reason);
  static RuntimeError graph_paused(std::string step_id, std::string reason);
  static RuntimeError graph_escalated(std::string step_id, std::string reason);
  static RuntimeError checkpoint_graph_mismatch(std::string checkpoint_graph, std::string graph);
  static RuntimeError unsupported_adapter(std::string adapter_type);
  static RuntimeError unsupported_source(std::string source_kind);
  static RuntimeError unsupported_runner_selection(std::string runner);
  static RuntimeError missing_command();
  static RuntimeError sandbox_violation(std::string message);
  static RuntimeError credential_delivery(std::string delivery_error_text);
  static RuntimeError effect_state(std::string context, std::string message);
  // `path` is shown with invalid UTF-8 replaced by U+FFFD.
  static RuntimeError skill_file_missing(std::string path);
  static RuntimeError skill_failed(std::string skill_name, std::string message);
  static RuntimeError receipt_invalid(std::string message);
  // A skill package's SKILL.md that does not parse or validate, shown with
  // the definition parser's own text.
  static RuntimeError skill_parse(std::string parser_error_text);
  static RuntimeError skill_validation(std::string field_error_text);

  Kind kind() const { return kind_; }
  // The members in the order of the message's placeholders.
  const std::string& first() const { return a_; }
  const std::string& second() const { return b_; }
  const std::string& third() const { return c_; }

  // The fixed message text, without prefix or newline.
  std::string message() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  RuntimeError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  Kind kind_;
  std::string a_;
  std::string b_;
  std::string c_;
};

// The runtime error of the same kind and members as a process-layer error.
RuntimeError from_process_error(const process::ProcessError& error);

// The text of a `RuntimeError`.
std::string format_runtime_error(const RuntimeError& error);

// What the run driver and the harness case runner return.
class SkillRunError {
 public:
  // A receipt store error, carried as its own text and shown unchanged.
  struct ReceiptStore {
    std::string text;
  };
  // A refusal of the run driver, shown as "skill run failed: {}".
  struct Failed {
    std::string message;
  };

  SkillRunError(ReceiptStore e) : v_(std::move(e)) {}
  SkillRunError(Failed e) : v_(std::move(e)) {}
  SkillRunError(RuntimeError e) : v_(std::move(e)) {}
  static SkillRunError failed(std::string message) { return SkillRunError(Failed{std::move(message)}); }
  static SkillRunError receipt_store(std::string text) { return SkillRunError(ReceiptStore{std::move(text)}); }

  bool is_failed() const { return std::holds_alternative<Failed>(v_); }
  bool is_runtime() const { return std::holds_alternative<RuntimeError>(v_); }
  bool is_receipt_store() const { return std::holds_alternative<ReceiptStore>(v_); }
  const RuntimeError* runtime() const { return std::get_if<RuntimeError>(&v_); }

  std::string message() const;

 private:
  std::variant<ReceiptStore, Failed, RuntimeError> v_;
};

// What the command layer reports for native runs.
class RunCommandError {
 public:
  struct Harness {
    std::string text;  // the harness error's own text
  };
  struct NativeGraphUnavailable {};

  RunCommandError(SkillRunError e) : v_(std::move(e)) {}
  RunCommandError(RuntimeError e) : v_(std::move(e)) {}
  RunCommandError(Harness e) : v_(std::move(e)) {}
  RunCommandError(NativeGraphUnavailable e) : v_(e) {}

  std::string message() const;

 private:
  std::variant<SkillRunError, RuntimeError, Harness, NativeGraphUnavailable> v_;
};

// The text of a `RunCommandError` (and through it of a `SkillRunError`).
std::string format_run_error(const RunCommandError& error);

}  // namespace zelk::adapters
