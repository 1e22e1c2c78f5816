/*
 * Builds typed runtime errors and turns them into the text shown for a failure. Each factory
 * stores a kind with up to three strings whose meaning depends only on their position, and
 * message() later picks the sentence for that kind and puts the strings back in the same order.
 * Errors from the process layer are converted into this form, and for the kinds both layers share
 * the text is produced by rebuilding a process error. Two outer error types wrap these errors in
 * variants and pass the inner text outwards through their own message().
 */
#include "zelk/adapters/runtime_error.h"

#include <fmt/format.h>

#include "zelk/process/process_error.h"

namespace zelk::adapters {

using K = RuntimeError::Kind;

// Only text is kept for the cause. message() has to wrap it in an IoFailure again to reach the
// process layer's wording, and uses the generic io_error code for that, so no original system
// error code can be recovered from this object.
RuntimeError RuntimeError::io(std::string context, std::string source) {
  return {K::kIo, std::move(context), std::move(source)};
}
RuntimeError RuntimeError::parse_graph(std::string text) { return {K::kParseGraph, std::move(text)}; }
RuntimeError RuntimeError::validate_graph(std::string text) { return {K::kValidateGraph, std::move(text)}; }
RuntimeError RuntimeError::json(std::string context, std::string source) {
  return {K::kJson, std::move(context), std::move(source)};
}
RuntimeError RuntimeError::step_missing(std::string step_id) { return {K::kStepMissing, std::move(step_id)}; }
RuntimeError RuntimeError::step_missing_skill(std::string step_id) {
  return {K::kStepMissingSkill, std::move(step_id)};
}
RuntimeError RuntimeError::invalid_run_step(std::string step_id, std::string reason) {
  return {K::kInvalidRunStep, std::move(step_id), std::move(reason)};
}
RuntimeError RuntimeError::unsupported_run_step(std::string step_id, std::string run_type) {
  return {K::kUnsupportedRunStep, std::move(step_id), std::move(run_type)};
}
RuntimeError RuntimeError::graph_blocked(std::string step_id, std::string reason) {
  return {K::kGraphBlocked, std::move(step_id), std::move(reason)};
}
// The verb takes the first slot here, where the other step errors put the step id. With "run",
// "build" and "no grant" the message reads: authority run denied graph step 'build': no grant.
RuntimeError RuntimeError::authority_denied(std::string verb, std::string step_id, std::string reason) {
  return {K::kAuthorityDenied, std::move(verb), std::move(step_id), std::move(reason)};
}
RuntimeError RuntimeError::graph_planning_failed(std::string step_id, std::string reason) {
  return {K::kGraphPlanningFailed, std::move(step_id), std::move(reason)};
}
RuntimeError RuntimeError::graph_paused(std::string step_id, std::string reason) {
  return {K::kGraphPaused, std::move(step_id), std::move(reason)};
}
RuntimeError RuntimeError::graph_escalated(std::string step_id, std::string reason) {
  return {K::kGraphEscalated, std::move(step_id), std::move(reason)};
}
// Both arguments are strings, so swapping them still compiles but reverses the message: the
// checkpoint's graph comes first, the graph to be resumed second.
RuntimeError RuntimeError::checkpoint_graph_mismatch(std::string checkpoint_graph, std::string graph) {
  return {K::kCheckpointGraphMismatch, std::move(checkpoint_graph), std::move(graph)};
}
RuntimeError RuntimeError::unsupported_adapter(std::string adapter_type) {
  return {K::kUnsupportedAdapter, std::move(adapter_type)};
}
RuntimeError RuntimeError::unsupported_source(std::string source_kind) {
  return {K::kUnsupportedSource, std::move(source_kind)};
}
RuntimeError RuntimeError::unsupported_runner_selection(std::string runner) {
  return {K::kUnsupportedRunnerSelection, std::move(runner)};
}
RuntimeError RuntimeError::missing_command() { return {K::kMissingCommand}; }
RuntimeError RuntimeError::sandbox_violation(std::string message) {
  return {K::kSandboxViolation, std::move(message)};
}
RuntimeError RuntimeError::credential_delivery(std::string text) {
  return {K::kCredentialDelivery, std::move(text)};
}
// The context is placed right after the word "while", so it has to read as an activity: "saving
// state" and "disk full" give "effect state failed while saving state: disk full".
RuntimeError RuntimeError::effect_state(std::string context, std::string message) {
  return {K::kEffectState, std::move(context), std::move(message)};
}
RuntimeError RuntimeError::skill_file_missing(std::string path) {
  return {K::kSkillFileMissing, std::move(path)};
}
RuntimeError RuntimeError::skill_failed(std::string skill_name, std::string message) {
  return {K::kSkillFailed, std::move(skill_name), std::move(message)};
}
RuntimeError RuntimeError::receipt_invalid(std::string message) {
  return {K::kReceiptInvalid, std::move(message)};
}
RuntimeError RuntimeError::skill_parse(std::string text) { return {K::kSkillParse, std::move(text)}; }
RuntimeError RuntimeError::skill_validation(std::string text) { return {K::kSkillValidation, std::move(text)}; }

// The strings are read by slot, so a change to a factory's argument order needs the same change in
// its case here. They are passed as format arguments, not as format strings, so braces inside a
// step id or reason are copied unchanged.
std::string RuntimeError::message() const {
  switch (kind_) {
    // The process layer raises these five kinds too and owns their texts.
    case K::kIo: return process::ProcessError::io(a_, process::IoFailure::custom(std::errc::io_error, b_)).message();
    case K::kParseGraph: return fmt::format("graph parse failed: {}", a_);
    case K::kValidateGraph: return fmt::format("graph validation failed: {}", a_);
    case K::kJson: return process::ProcessError::json(a_, b_).message();
    case K::kStepMissing: return fmt::format("graph step '{}' is missing", a_);
    case K::kStepMissingSkill: return fmt::format("graph step '{}' has no skill target", a_);
    case K::kInvalidRunStep: return fmt::format("graph step '{}' has invalid run configuration: {}", a_, b_);
    case K::kUnsupportedRunStep: return fmt::format("graph step '{}' uses unsupported run type '{}'", a_, b_);
    case K::kGraphBlocked: return fmt::format("graph step '{}' is blocked: {}", a_, b_);
    case K::kAuthorityDenied: return fmt::format("authority {} denied graph step '{}': {}", a_, b_, c_);
    case K::kGraphPlanningFailed: return fmt::format("graph step '{}' failed planning: {}", a_, b_);
    case K::kGraphPaused: return fmt::format("graph step '{}' paused: {}", a_, b_);
    case K::kGraphEscalated: return fmt::format("graph step '{}' escalated: {}", a_, b_);
    case K::kCheckpointGraphMismatch: return fmt::format("checkpoint graph '{}' cannot resume graph '{}'", a_, b_);
    case K::kUnsupportedAdapter: return fmt::format("unsupported adapter '{}'", a_);
    case K::kUnsupportedSource: return fmt::format("unsupported source kind '{}'", a_);
    case K::kUnsupportedRunnerSelection:
      return fmt::format("runner selection '{}' is not supported by the native runtime yet", a_);
    case K::kMissingCommand: return process::ProcessError::missing_command().message();
    case K::kSandboxViolation: return process::ProcessError::sandbox_violation(a_).message();
    case K::kCredentialDelivery: return process::ProcessError::credential_delivery(a_).message();
    case K::kEffectState: return fmt::format("effect state failed while {}: {}", a_, b_);
    case K::kSkillFileMissing: return fmt::format("skill file is missing at {}", a_);
    case K::kSkillFailed: return fmt::format("skill '{}' failed: {}", a_, b_);
    case K::kReceiptInvalid: return fmt::format("receipt validation failed: {}", a_);
    // These two kinds add no prefix, so the text given to their factories must already be a
    // complete message.
    case K::kSkillParse:
    case K::kSkillValidation: return a_;
  }
  // Reached only when kind_ matches no case. Leaving out a default label lets compilers that check
  // enum switches warn about a new kind without a text.
  return {};
}

// Carries the process error's strings over by kind, so that message() can rebuild an equivalent
// error from them. The sandbox and credential kinds have their whole text in context(), and
// detail() is not copied for them.
RuntimeError from_process_error(const process::ProcessError& error) {
  using PK = process::ProcessError::Kind;
  switch (error.kind()) {
    case PK::kIo: return RuntimeError::io(error.context(), error.detail());
    case PK::kJson: return RuntimeError::json(error.context(), error.detail());
    case PK::kMissingCommand: return RuntimeError::missing_command();
    case PK::kSandboxViolation: return RuntimeError::sandbox_violation(error.context());
    case PK::kCredentialDelivery: return RuntimeError::credential_delivery(error.context());
  }
  // A process error of any other kind is reported as an I/O error, keeping both of its strings.
  return RuntimeError::io(error.context(), error.detail());
}

std::string format_runtime_error(const RuntimeError& error) { return error.message(); }

// std::visit needs a call that works for each alternative of v_, so adding one that no overload
// accepts stops the build. Only Failed gains a prefix; a wrapped RuntimeError keeps its own
// wording.
std::string SkillRunError::message() const {
  struct Visit {
    std::string operator()(const ReceiptStore& e) const { return e.text; }
    std::string operator()(const Failed& e) const { return fmt::format("skill run failed: {}", e.message); }
    std::string operator()(const RuntimeError& e) const { return e.message(); }
  };
  return std::visit(Visit{}, v_);
}

// Nested errors unwrap one level at a time: a missing step "build" inside a SkillRunError inside
// this type still reads "graph step 'build' is missing".
std::string RunCommandError::message() const {
  struct Visit {
    std::string operator()(const SkillRunError& e) const { return e.message(); }
    std::string operator()(const RuntimeError& e) const { return e.message(); }
    std::string operator()(const Harness& e) const { return e.text; }
    std::string operator()(const NativeGraphUnavailable&) const {
      return "native graph orchestration is unavailable because zelk-runtime was built without the cli-tool "
             "feature";
    }
  };
  return std::visit(Visit{}, v_);
}

std::string format_run_error(const RunCommandError& error) { return error.message(); }

}  // namespace zelk::adapters
