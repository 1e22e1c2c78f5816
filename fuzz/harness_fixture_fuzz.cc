// A harness fixture file as the harness reads it into a case. Nothing loops
// or grows without bound, and a refusal is exactly one of the fixture's
// texts: the reading error (the YAML reader's own refusal of malformed YAML;
// else a member path, one of the fixture reader's texts and a position, the
// path left out at the root and the position at line 1 column 1), an empty
// name, target or runner, the mcp kind, an operator variable in `env`, or an
// extra receipt expectation member.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zelk/harness/fixture_document.h"
#include "zelk/harness/harness_case.h"
#include "zelk/harness/harness_error.h"
#include "zelk/parser/yaml_tree.h"

using namespace zelk;

namespace {

using FixtureKind = harness::HarnessFixtureError::Kind;

std::string fixture_text(FixtureKind kind, std::string first, std::string second = {}) {
  return harness::HarnessError(harness::HarnessFixtureError{kind, std::move(first), std::move(second)}).message();
}

const std::vector<std::string>& check_refusal_patterns() {
  static const std::vector<std::string> patterns = {
      fixture_text(FixtureKind::kEmpty, "name"),
      fixture_text(FixtureKind::kEmpty, "target"),
      fixture_text(FixtureKind::kEmpty, "runner"),
      fixture_text(FixtureKind::kUnsupportedMode, "mcp", "kind"),
      fixture_text(FixtureKind::kOperatorEnv, "{}"),
      fixture_text(FixtureKind::kRetiredReceiptField, "expect.receipt.{}"),
      fixture_text(FixtureKind::kUnknownReceiptField, "expect.receipt.{}"),
  };
  return patterns;
}

// The fixture reader's messages, with and without a member path before them.
const std::vector<std::string>& reading_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> texts = fuzz::json_record_refusal_patterns();
    texts.emplace_back(harness::kNoVariant);
    texts.emplace_back(harness::kEnumInput);
    texts.emplace_back(harness::kMoreDocuments);
    texts.emplace_back(parser::kYamlRecursionLimit);
    const size_t n = texts.size();
    for (size_t i = 0; i < n; ++i) texts.push_back("{}: " + texts[i]);
    return texts;
  }();
  return patterns;
}

void check_reading_error(std::string_view cause, std::string_view text) {
  auto tree = parser::read_yaml_tree(text);
  if (!tree) {
    fuzz::require(cause == tree.error(), "malformed YAML refused with another text", cause);
    return;
  }
  const std::string_view message = fuzz::without_position(cause).value_or(cause);
  fuzz::require(fuzz::matches_one_of(message, reading_patterns()), "a reading error that is not the fixture reader's",
                cause);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto harness_case = harness::build_harness_case(text);
  if (harness_case) return 0;
  const std::string message = harness_case.error().message();
  if (auto cause = fuzz::hole_of(message, fixture_text(FixtureKind::kParseYaml, "{}"))) {
    check_reading_error(*cause, text);
    return 0;
  }
  fuzz::require(fuzz::matches_one_of(message, check_refusal_patterns()), "a refusal that is not the fixture's",
                message);
  return 0;
}
