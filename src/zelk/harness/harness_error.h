// The errors of harness cases and of the dev command. A HarnessError ends one
// case and is shown through its message; a DevError ends the whole dev
// command and is shown only in its debug form ("Variant { member: ... }"),
// but for a refusal it passes on in the refusal's own words.
#pragma once

#include <string>
#include <system_error>

#include "zelk/adapters/runtime_error.h"

namespace zelk::harness {

// Reading and checking one fixture document.
struct HarnessFixtureError {
  enum class Kind {
    kRead,                 // path, system error text
    kParseYaml,            // reader's message
    kRequired,             // member name
    kEmpty,                // member name
    kRetiredReceiptField,  // member path
    kUnknownReceiptField,  // member path
    kUnsupportedMode,      // mode, location
    kOperatorEnv,          // variable name
  };
  Kind kind;
  std::string first;
  std::string second;

  std::string message() const;
};

class HarnessError {
 public:
  enum class Kind {
    kFixture,
    kRuntime,
    kTargetWithoutParent,
    kExpectationMismatch,
    kReceiptDigest,
    kReceiptProof,
    kUnsupportedFixtureMode,
    kInvalidReplayMetadata,
  };

  HarnessError(HarnessFixtureError fixture) : kind_(Kind::kFixture), fixture_(std::move(fixture)) {}
  HarnessError(adapters::RuntimeError runtime) : kind_(Kind::kRuntime), runtime_(std::move(runtime)) {}
  static HarnessError target_without_parent(std::string target);
  static HarnessError expectation_mismatch(std::string path, std::string expected, std::string actual);
  static HarnessError receipt_digest(std::string message);
  static HarnessError receipt_proof(std::string receipt_id, std::string findings);
  static HarnessError unsupported_fixture_mode(std::string mode, std::string location);
  static HarnessError invalid_replay_metadata(std::string path, std::string message);

  Kind kind() const { return kind_; }
  // The fixed text of the error (for Runtime the runtime error's own).
  std::string message() const;

 private:
  HarnessError(Kind kind, std::string a, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  Kind kind_;
  HarnessFixtureError fixture_{HarnessFixtureError::Kind::kRead, {}, {}};
  adapters::RuntimeError runtime_ = adapters::RuntimeError::missing_command();
  std::string a_, b_, c_;
};

// A system error in debug form: Os { code: 2, message: "No such file or directory" }.
std::string system_error_debug(const std::error_code& error);

class DevError {
 public:
  enum class Kind {
    kReadFixture,
    kParseFixture,
    kIo,
    kJson,
    kAbsoluteWorkspacePath,
    kEscapingWorkspacePath,
    kSpawn,
    kFixtureCommand,
    kRuntime,
    kOwnDirectory,
  };

  static DevError read_fixture(std::string path, const std::error_code& source);
  static DevError parse_fixture(std::string path, std::string reader_error);
  static DevError io(std::string path, const std::error_code& source);
  static DevError json(std::string path, std::string source);
  static DevError absolute_workspace_path(std::string key);
  static DevError escaping_workspace_path(std::string key);
  static DevError spawn(std::string command, std::string source_debug);
  static DevError fixture_command(std::string command, int status, std::string output);
  static DevError runtime(const adapters::RuntimeError& error);
  // No place for a fixture's workspace that other users cannot change:
  // told as the refusal's own text, `refusal`.
  static DevError own_directory(std::string refusal);

  Kind kind() const { return kind_; }
  // The debug rendering: the variant name and its members (for
  // kOwnDirectory the refusal's text alone).
  std::string debug() const;

 private:
  DevError(Kind kind, std::string debug) : kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

}  // namespace zelk::harness
