// The harness's YAML documents: the strict reader of harness fixture
// documents (`fixture.yaml`), over the free-form values of
// parser/yaml_json_document. Reading errors are one line: the member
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
#include "zelk/parser/yaml_json_document.h"
#include "zelk/receipt/receipt.h"

namespace zelk::harness {

// The free-form reader of YAML values (parser/yaml_json_document), which
// `zelk dev` fixtures and the fixture documents' free-form members share.
using parser::kEnumInput;
using parser::kMoreDocuments;
using parser::kNoVariant;
using parser::parse_yaml_json_document;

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
