// Whether a fixture run met its expectations. `check_harness_expectations`
// compares a finished harness case with the `expect` block of its fixture
// (status, the sealed receipt's proof and members, the steps) and stops at the
// first difference; `check_fixture_output` checks a dev fixture's expected
// status and output and returns every failed check.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/harness/fixture_document.h"
#include "zelk/harness/harness_error.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"

namespace zelk::harness {

struct HarnessCaseRun {
  receipt::Receipt receipt;                     // the case's sealed final receipt
  std::vector<receipt::Receipt> step_receipts;  // in run order
  HarnessExpectedStatus status = HarnessExpectedStatus::kSealed;
  std::optional<HarnessExpectedStatus> expect_status;
  std::vector<std::string> expect_steps;
  std::optional<RawReceiptExpectation> expect_receipt;
};

// What the expectation check needs from its surroundings.
struct ExpectationCheckContext {
  // The verifier of the proof check: the run's signing context (production
  // with the signer's own key, or local development without a signer).
  const receipt::ReceiptSigningContext* signing = nullptr;
  // Regeneration: receipt member comparisons are skipped and the REGEN line
  // goes to `write_err`. Only ZELK_REGEN_FIXTURES exactly "1" turns it on.
  bool regenerate = false;
  std::function<void(std::string_view)> write_err;
};

// Whether the process environment asks for regeneration (exactly "1").
bool regeneration_requested();

std::expected<void, HarnessError> check_harness_expectations(const HarnessCaseRun& run,
                                                             const ExpectationCheckContext& context);

enum class AssertionKind { kSubsetMiss, kExactMismatch, kPacketInvalid, kStatusMismatch, kTypeMismatch };
// "subset_miss", "exact_mismatch", "packet_invalid", "status_mismatch", "type_mismatch".
std::string_view assertion_kind_name(AssertionKind kind);

struct FixtureAssertion {
  std::string path;
  std::optional<base::JsonValue> expected;
  std::optional<base::JsonValue> actual;
  AssertionKind kind = AssertionKind::kExactMismatch;
  std::string message;
};

// Checks a dev fixture's `expect` (absent or not an object: nothing) against
// the run's failure and output: status, then output exact, packet schema and subset.
std::vector<FixtureAssertion> check_fixture_output(const base::JsonValue* expect, bool failed,
                                                   const base::JsonValue& output);

// The "subset_miss" assertions of `expected` against `actual` below `path`.
std::vector<FixtureAssertion> match_output_subset(const base::JsonValue& expected, const base::JsonValue& actual,
                                                  const std::string& path);

}  // namespace zelk::harness
