/*
 * Compares what a run produced with what its fixture declared, along two separate paths.
 * check_harness_expectations takes a finished harness case and returns the first disagreement as
 * an error, going from status to receipt to steps. check_fixture_output takes a plain JSON output
 * and gathers its disagreements into a list of assertions, using match_output_subset for partial
 * matches. Neither path keeps state between calls.
 */
#include "zelk/harness/expectations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "zelk/receipt/canonical.h"
#include "zelk/receipt/proof.h"
#include "zelk/receipt/receipt_names.h"
#include "zelk/runner/graph_loop.h"

namespace zelk::harness {
namespace {

using base::JsonValue;

// For reading only: {"a,b"} and {"a", "b"} both give `a,b`, so equality has to be decided on the
// vectors.
std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); }

// Lists compare element by element; the messages keep the comma join.
std::expected<void, HarnessError> compare_list(std::string_view member, const std::vector<std::string>& expected,
                                               const std::vector<std::string>& actual) {
  // An empty expected list means that nothing was asked, so it passes whatever was recorded.
  // Otherwise order and duplicates count: a,b does not match b,a.
  if (expected.empty() || expected == actual) return {};
  return std::unexpected(HarnessError::expectation_mismatch(fmt::format("expect.receipt.{}", member), joined(expected),
                                                            joined(actual)));
}

std::expected<void, HarnessError> compare_text(std::string_view member, const std::optional<std::string>& expected,
                                               const std::string& actual) {
  // An absent expectation passes, but one that is present and empty is still compared.
  if (!expected || *expected == actual) return {};
  return std::unexpected(
      HarnessError::expectation_mismatch(fmt::format("expect.receipt.{}", member), *expected, actual));
}

std::expected<std::string, HarnessError> digest_or_error(receipt::CanonicalResult<std::string> digest) {
  if (!digest) {
    return std::unexpected(
        HarnessError::receipt_digest(fmt::format("receipt serialization failed: {}", digest.error().message())));
  }
  return std::move(*digest);
}

// A step goes by its first act's id without the `act_` prefix, however often it is repeated:
// `act_act_fetch` becomes `fetch`. A step with no acts falls back to its harness id.
std::string step_name(const receipt::Receipt& step) {
  if (step.acts.empty()) return runner::receipt_harness_id(step);
  std::string_view id = step.acts.front().id.str();
  while (id.starts_with("act_")) id.remove_prefix(4);
  return std::string(id);
}

// A receipt without lineage and one whose lineage has no children both give an empty list.
std::vector<std::string> child_refs(const receipt::Receipt& r) {
  std::vector<std::string> out;
  if (r.lineage) {
    for (const auto& child : r.lineage->children) out.push_back(child.uri.str());
  }
  return out;
}

FixtureAssertion assertion(std::string path, JsonValue expected, JsonValue actual, AssertionKind kind,
                           std::string message) {
  return FixtureAssertion{std::move(path), std::move(expected), std::move(actual), kind, std::move(message)};
}

}  // namespace

// Only the exact value "1" turns this on; "true" or "yes" does not.
bool regeneration_requested() {
  const char* value = std::getenv("ZELK_REGEN_FIXTURES");
  return value != nullptr && std::string_view(value) == "1";
}

std::expected<void, HarnessError> check_harness_expectations(const HarnessCaseRun& run,
                                                             const ExpectationCheckContext& context) {
  // Checked first, so a run that ended the wrong way is reported as such and not as some
  // difference in its receipt.
  if (run.expect_status && *run.expect_status != run.status) {
    return std::unexpected(HarnessError::expectation_mismatch(
        "expect.status", std::string(harness_expected_status_name(*run.expect_status)),
        std::string(harness_expected_status_name(run.status))));
  }
  const receipt::Receipt& r = run.receipt;
  if (run.expect_receipt) {
    const RawReceiptExpectation& expect = *run.expect_receipt;
    // The proof check applies as soon as a receipt expectation exists, even one with no members
    // set, and also when regenerating. Digests are therefore not printed for a receipt with
    // findings.
    receipt::StrictProofOptions options;
    options.signature_verifier = context.signing;
    const auto findings = receipt::verify_receipt_strict(r, options);
    if (!findings.empty()) {
      return std::unexpected(HarnessError::receipt_proof(r.id.str(), receipt::findings_debug_text(findings)));
    }
    // Regenerating prints the actual values in place of comparing the receipt's members. The
    // status check above and the steps check below still apply.
    if (context.regenerate) {
      auto body = digest_or_error(receipt::receipt_body_digest(r));
      if (!body) return std::unexpected(body.error());
      auto full = digest_or_error(receipt::full_receipt_digest(r));
      if (!full) return std::unexpected(full.error());
      // Without a writer the line is dropped, but the digests were already computed, so a
      // serialization failure is still returned.
      if (context.write_err) {
        context.write_err(fmt::format("REGEN id={} receipt_id={} body_digest={} receipt_digest={} child_refs=[{}]\n",
                                      runner::receipt_harness_id(r), r.id.str(), *body, *full, joined(child_refs(r))));
      }
    } else {
      if (auto c = compare_text("receipt_id", expect.receipt_id, r.id.str()); !c) return c;
      if (auto c = compare_text("harness_id", expect.harness_id, runner::receipt_harness_id(r)); !c) return c;
      // The state is derived from the disposition: kDeferred gives "deferred" and every other
      // value gives "sealed".
      const bool deferred = r.seal.disposition == receipt::ClosureDisposition::kDeferred;
      if (auto c = compare_text("state", expect.state, deferred ? "deferred" : "sealed"); !c) return c;
      const std::string disposition(base::enum_name(r.seal.disposition));
      std::optional<std::string> expected_disposition;
      if (expect.disposition) expected_disposition = std::string(base::enum_name(*expect.disposition));
      if (auto c = compare_text("disposition", expected_disposition, disposition); !c) return c;
      if (auto c = compare_text("reason_code", expect.reason_code, r.seal.reason_code.str()); !c) return c;
      // Verification refs are collected act by act, then binding by binding, with repeats kept. If
      // two bindings cite the same ref, the expected list must name it twice.
      std::vector<std::string> acts, decisions, verifications;
      for (const auto& act : r.acts) {
        acts.push_back(act.id.str());
        for (const auto& binding : act.criterion_bindings) {
          for (const auto& ref : binding.verification_refs) verifications.push_back(ref.uri.str());
        }
      }
      for (const auto& decision : r.decisions) decisions.push_back(decision.decision_id.str());
      if (auto c = compare_list("act_ids", expect.act_ids, acts); !c) return c;
      if (auto c = compare_list("decision_ids", expect.decision_ids, decisions); !c) return c;
      if (auto c = compare_list("child_receipt_refs", expect.child_receipt_refs, child_refs(r)); !c) return c;
      if (auto c = compare_list("verification_refs", expect.verification_refs, verifications); !c) return c;
      // The digests come last because they only say that something differs, while the comparisons
      // above name the member. Each is computed only on request, since computing it can fail by
      // itself.
      if (expect.body_digest) {
        auto body = digest_or_error(receipt::receipt_body_digest(r));
        if (!body) return std::unexpected(body.error());
        if (auto c = compare_text("body_digest", expect.body_digest, *body); !c) return c;
      }
      if (expect.receipt_digest) {
        auto full = digest_or_error(receipt::full_receipt_digest(r));
        if (!full) return std::unexpected(full.error());
        if (auto c = compare_text("receipt_digest", expect.receipt_digest, *full); !c) return c;
      }
    }
  }
  // Stands outside the receipt block, so steps are checked without a receipt expectation too. The
  // whole sequence must match: expecting a,b fails when a,b,c ran.
  if (!run.expect_steps.empty()) {
    std::vector<std::string> actual;
    for (const auto& step : run.step_receipts) actual.push_back(step_name(step));
    if (actual != run.expect_steps) {
      return std::unexpected(
          HarnessError::expectation_mismatch("expect.steps", joined(run.expect_steps), joined(actual)));
    }
  }
  return {};
}

// The enumerator's value is the index, so the names must stay in the order of AssertionKind, and a
// new kind needs its name at the same position.
std::string_view assertion_kind_name(AssertionKind kind) {
  static constexpr std::string_view kNames[] = {"subset_miss", "exact_mismatch", "packet_invalid", "status_mismatch",
                                                "type_mismatch"};
  return kNames[static_cast<size_t>(kind)];
}

// Descends only through expected objects and ignores extra members of the actual value. Expecting
// {"a": {"b": 1}} from {"a": {"b": 2, "c": 3}} gives one miss, at `a.b`. Arrays and scalars are
// handed to json_values_match whole, and an empty expected object matches anything.
std::vector<FixtureAssertion> match_output_subset(const JsonValue& expected, const JsonValue& actual,
                                                  const std::string& path) {
  std::vector<FixtureAssertion> out;
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.as_object()) {
      const std::string child = path.empty() ? key : fmt::format("{}.{}", path, key);
      // A missing key, or an actual value that is no object, is replaced by a default JsonValue
      // and the descent goes on. Expecting {"a": {"b": 1}} from {} thus reports `a.b`, the exact
      // leaf, and not just `a`.
      const JsonValue* found = actual.is_object() ? actual.find(key) : nullptr;
      auto nested = match_output_subset(value, found ? *found : JsonValue(), child);
      out.insert(out.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
    }
    return out;
  }
  if (!base::json_values_match(expected, actual)) {
    out.push_back(assertion(path, expected, actual, AssertionKind::kSubsetMiss, "Subset value did not match."));
  }
  return out;
}

// Collects instead of stopping, so a wrong status and a wrong output are reported together.
// Without an `expect` object nothing is compared, not even `failed`.
std::vector<FixtureAssertion> check_fixture_output(const JsonValue* expect, bool failed, const JsonValue& output) {
  std::vector<FixtureAssertion> out;
  if (expect == nullptr || !expect->is_object()) return out;
  const JsonValue* status = expect->find("status");
  // A missing or non-string status means "success", so a fixture that wants its tool to fail has
  // to say "failure".
  const std::string expected_status = status && status->is_string() ? status->as_string() : "success";
  const std::string actual_status = failed ? "failure" : "success";
  if (expected_status != actual_status) {
    out.push_back(assertion("expect.status", expected_status, actual_status, AssertionKind::kStatusMismatch,
                            fmt::format("Expected status {}, got {}.", expected_status, actual_status)));
  }
  const JsonValue* expected_output = expect->find("output");
  if (expected_output == nullptr || !expected_output->is_object()) return out;
  // `exact` is held against the whole output, envelope included, and does not rule out a `subset`
  // beside it.
  if (const JsonValue* exact = expected_output->find("exact"); exact && !base::json_values_match(*exact, output)) {
    out.push_back(assertion("expect.output.exact", *exact, output, AssertionKind::kExactMismatch,
                            "Output did not exactly match."));
  }
  const JsonValue* subset = expected_output->find("subset");
  if (subset == nullptr) return out;
  // A subset that names `schema` or `data` is written against the envelope itself. For the output
  // {"schema": "s", "data": {"n": 1}}, the subset {"n": 1} is compared with `data`, but {"data":
  // {"n": 1}} with the whole output.
  const bool subset_names_envelope =
      subset->is_object() && (subset->find("schema") != nullptr || subset->find("data") != nullptr);
  const JsonValue* target = &output;
  if (output.is_object()) {
    const JsonValue* packet = expected_output->find("matches_packet");
    const JsonValue* data = output.find("data");
    if (packet && packet->is_string()) {
      const JsonValue* schema = output.find("schema");
      // A schema that is missing or not a string is reported as an empty actual value.
      const std::string actual_schema = schema && schema->is_string() ? schema->as_string() : "";
      if (actual_schema != packet->as_string()) {
        out.push_back(assertion("expect.output.matches_packet", *packet, actual_schema, AssertionKind::kExactMismatch,
                                "Output packet schema did not match."));
      }
      // Unwrapping does not depend on the schema having matched, so subset misses still appear
      // next to a schema mismatch. Without `matches_packet`, the branch below also requires a
      // `schema`, so a plain object that merely has a `data` key is compared whole.
      if (!subset_names_envelope && data != nullptr) target = data;
    } else if (output.find("schema") != nullptr && !subset_names_envelope && data != nullptr) {
      target = data;
    }
  }
  // Paths start empty and are relative to the chosen target: a miss inside `data` is reported as
  // `n`, not `data.n`.
  auto misses = match_output_subset(*subset, *target, "");
  out.insert(out.end(), std::make_move_iterator(misses.begin()), std::make_move_iterator(misses.end()));
  return out;
}

}  // namespace zelk::harness
