/*
 * Builds the error values of harness cases and of the dev command and turns them into text.
 * HarnessFixtureError and HarnessError keep their parts and format them only when message() is
 * called, the kind deciding which parts are read; a fixture or runtime error wrapped in a
 * HarnessError supplies its own text. DevError works the other way round: each factory formats the
 * debug text at once and keeps only that string beside the kind. The factories are therefore where
 * a change of DevError wording belongs, and the two message() switches where a change of case
 * wording belongs.
 */
#include "zelk/harness/harness_error.h"

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/base/json_reader.h"

namespace zelk::harness {
namespace {

// Shared by HarnessFixtureError and HarnessError so that both word this refusal alike. Both
// callers pass it through fmt::runtime, which leaves the placeholders unchecked until the call, so
// it has to keep exactly the mode and location places that they fill; a placeholder without an
// argument would throw fmt::format_error.
constexpr std::string_view kUnsupportedMode = "native harness does not support fixture mode {} yet (at {})";

std::string quoted_debug(std::string_view text) { return base::read_messages::debug_quoted(text); }

}  // namespace

std::string HarnessFixtureError::message() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. Kinds that use a single part leave `second` out of the text.
  switch (kind) {
    case Kind::kRead: return fmt::format("failed to read harness fixture {}: {}", first, second);
    case Kind::kParseYaml: return fmt::format("failed to parse harness fixture YAML: {}", first);
    case Kind::kRequired: return fmt::format("harness fixture {} is required", first);
    case Kind::kEmpty: return fmt::format("harness fixture {} must not be empty", first);
    case Kind::kRetiredReceiptField: return fmt::format("retired receipt expectation field {}", first);
    case Kind::kUnknownReceiptField: return fmt::format("unknown receipt expectation field {}", first);
    case Kind::kUnsupportedMode: return fmt::format(fmt::runtime(kUnsupportedMode), first, second);
    case Kind::kOperatorEnv: return fmt::format("harness fixture env cannot set operator variable {}", first);
  }
  // Reached only with a value outside the enumerators, since each of them returns above.
  return {};
}

HarnessError HarnessError::target_without_parent(std::string target) {
  return HarnessError(Kind::kTargetWithoutParent, std::move(target));
}
// The three parts are positional: message() prints a_ as the place, b_ as the expected and c_ as
// the actual value, so swapping arguments here would reverse the report.
HarnessError HarnessError::expectation_mismatch(std::string path, std::string expected, std::string actual) {
  return HarnessError(Kind::kExpectationMismatch, std::move(path), std::move(expected), std::move(actual));
}
HarnessError HarnessError::receipt_digest(std::string message) {
  return HarnessError(Kind::kReceiptDigest, std::move(message));
}
HarnessError HarnessError::receipt_proof(std::string receipt_id, std::string findings) {
  return HarnessError(Kind::kReceiptProof, std::move(receipt_id), std::move(findings));
}
HarnessError HarnessError::unsupported_fixture_mode(std::string mode, std::string location) {
  return HarnessError(Kind::kUnsupportedFixtureMode, std::move(mode), std::move(location));
}
HarnessError HarnessError::invalid_replay_metadata(std::string path, std::string message) {
  return HarnessError(Kind::kInvalidReplayMetadata, std::move(path), std::move(message));
}

std::string HarnessError::message() const {
  // fixture_ and runtime_ always hold some value, because the class gives them filler defaults;
  // they mean something only under kFixture and kRuntime, so kind_ must be consulted before either
  // is read.
  switch (kind_) {
    case Kind::kFixture: return fixture_.message();
    case Kind::kRuntime: return adapters::format_runtime_error(runtime_);
    case Kind::kTargetWithoutParent: return fmt::format("harness fixture target {} has no parent directory", a_);
    case Kind::kExpectationMismatch:
      return fmt::format("harness expectation mismatch at {}: expected {}, actual {}", a_, b_, c_);
    case Kind::kReceiptDigest: return fmt::format("receipt digest failed: {}", a_);
    case Kind::kReceiptProof: return fmt::format("receipt proof failed for {}: {}", a_, b_);
    case Kind::kUnsupportedFixtureMode: return fmt::format(fmt::runtime(kUnsupportedMode), a_, b_);
    case Kind::kInvalidReplayMetadata: return fmt::format("invalid harness replay metadata at {}: {}", a_, b_);
  }
  return {};
}

std::string system_error_debug(const std::error_code& error) {
  // Doubled braces are fmt's escape for one literal brace, here and in the factories below. Code 2
  // thus gives Os { code: 2, message: "..." }.
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), quoted_debug(base::os_error_text(error)));
}

DevError DevError::read_fixture(std::string path, const std::error_code& source) {
  return DevError(Kind::kReadFixture,
                  fmt::format("ReadFixture {{ path: {}, source: {} }}", quoted_debug(path), system_error_debug(source)));
}
DevError DevError::parse_fixture(std::string path, std::string reader_error) {
  return DevError(Kind::kParseFixture, fmt::format("ParseFixture {{ path: {}, source: Error({}) }}", quoted_debug(path),
                                                   quoted_debug(reader_error)));
}
DevError DevError::io(std::string path, const std::error_code& source) {
  return DevError(Kind::kIo, fmt::format("Io {{ path: {}, source: {} }}", quoted_debug(path), system_error_debug(source)));
}
DevError DevError::json(std::string path, std::string source) {
  return DevError(Kind::kJson,
                  fmt::format("Json {{ path: {}, source: Error({}) }}", quoted_debug(path), quoted_debug(source)));
}
DevError DevError::absolute_workspace_path(std::string key) {
  return DevError(Kind::kAbsoluteWorkspacePath, fmt::format("AbsoluteWorkspacePath {{ path: {} }}", quoted_debug(key)));
}
DevError DevError::escaping_workspace_path(std::string key) {
  return DevError(Kind::kEscapingWorkspacePath, fmt::format("EscapingWorkspacePath {{ path: {} }}", quoted_debug(key)));
}
DevError DevError::spawn(std::string command, std::string source_debug) {
  // `source_debug` goes in unquoted because the caller has already put it in debug form; quoting
  // it again would turn the nested value into a string.
  return DevError(Kind::kSpawn, fmt::format("Spawn {{ command: {}, source: {} }}", quoted_debug(command), source_debug));
}
DevError DevError::fixture_command(std::string command, int status, std::string output) {
  // The status is a bare number between two quoted texts, as in FixtureCommand { command: "x",
  // status: 1, output: "y" }.
  return DevError(Kind::kFixtureCommand, fmt::format("FixtureCommand {{ command: {}, status: {}, output: {} }}",
                                                     quoted_debug(command), status, quoted_debug(output)));
}
DevError DevError::runtime(const adapters::RuntimeError& error) {
  // The runtime error is flattened to its message, so the caller's object need not outlive this
  // call.
  return DevError(Kind::kRuntime, fmt::format("Runtime({})", quoted_debug(adapters::format_runtime_error(error))));
}

// The one factory that adds neither variant name nor quotes: debug() gives back the refusal word
// for word.
DevError DevError::own_directory(std::string refusal) { return DevError(Kind::kOwnDirectory, std::move(refusal)); }

std::string DevError::debug() const { return debug_; }

}  // namespace zelk::harness
