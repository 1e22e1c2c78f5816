// The harness's YAML documents: free-form YAML values read as JSON values
// (the scalar, number, tag and nesting rules the fixtures promise), whole
// dev fixture files read as one value, and the strict reader of harness
// fixture documents (`fixture.yaml`). Reading errors are one line: the member
// path, ": ", the message and " at line L column C" (path left out at the
// root, position left out at line 1 column 1).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/receipt/receipt.h"

namespace zelk::harness {

// The reader's own texts besides the shared record texts: a free-form value
// that no JSON value holds, a free-form value under a local tag, and a text
// with a second document.
inline constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum JsonValue";
inline constexpr std::string_view kEnumInput = "untagged and internally tagged enums do not support enum input";
inline constexpr std::string_view kMoreDocuments =
    "deserializing from YAML containing more than one document is not supported";

// Reads a whole YAML text as one JSON value: exactly one document, any root.
// Fails with the reader's message; a value no JSON variant accepts fails
// with the bare "data did not match any variant of untagged enum JsonValue".
std::expected<base::JsonValue, std::string> parse_yaml_json_document(std::string_view text);

enum class HarnessFixtureKind { kSkill, kGraph, kMcp, kA2a, kAgent, kAgentTask };
enum class HarnessExpectedStatus { kSealed, kFailure, kNeedsAgent, kPolicyDenied, kEscalated };

// "skill", "graph", "mcp", "a2a", "agent", "agent_task".
std::string_view harness_fixture_kind_name(HarnessFixtureKind kind);
// "sealed", "failure", "needs_agent", "policy_denied", "escalated".
std::string_view harness_expected_status_name(HarnessExpectedStatus status);

struct RawReceiptExpectation {
  std::optional<std::string> body_digest;
  std::optional<std::string> receipt_id;
  std::optional<std::string> receipt_digest;
  std::optional<std::string> harness_id;
  std::optional<std::string> state;
  std::optional<receipt::ClosureDisposition> disposition;
  std::optional<std::string> reason_code;
  std::vector<std::string> act_ids;
  std::vector<std::string> decision_ids;
  std::vector<std::string> child_receipt_refs;
  std::vector<std::string> verification_refs;
  std::set<std::string> extra_fields;  // names of members outside the list, read and dropped
};

struct RawHarnessExpectation {
  std::optional<HarnessExpectedStatus> status;
  std::optional<RawReceiptExpectation> receipt;
  std::vector<std::string> steps;
};

struct RawHarnessFixture {
  std::string name;
  HarnessFixtureKind kind = HarnessFixtureKind::kSkill;
  std::optional<std::string> target;
  std::optional<std::string> runner;
  base::JsonObject inputs;
  std::map<std::string, std::string> env;
  base::JsonObject caller;
  RawHarnessExpectation expect;
  base::JsonObject metadata;
};

// Reads one fixture document strictly: fixed member lists, `name` and `kind`
// required, closed enumerations; the first violation is the error.
std::expected<RawHarnessFixture, std::string> parse_harness_fixture_yaml(std::string_view text);

}  // namespace zelk::harness
