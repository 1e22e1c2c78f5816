/*
 * Runs one harness fixture from file to receipt document, stopping at the first failure and
 * wrapping it in the kind that decides the printed line. The signer is taken first, then the text
 * is read, built into a case, run against its target and checked against its expectations. Only a
 * run that passes the check reaches the payment ledger projection, and the receipt is turned into
 * JSON last. The run works with the environment left after the signer was taken, while the
 * projection looks at the caller's environment.
 */
#include "zelk/harness/fixture_run.h"

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/payment_ledger_projection.h"
#include "zelk/harness/expectations.h"
#include "zelk/harness/harness_case.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/signing_settings.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using Failure = FixtureRunFailure;

// 16u << 20 is 16777216 bytes, 16 MiB, the limit handed to the fixture read.
constexpr size_t kMaxFixtureBytes = 16u << 20;

std::unexpected<Failure> replay_failure(const HarnessError& error) {
  return std::unexpected(Failure{Failure::Kind::kReplay, error.message()});
}

// A passed case that asks for the "orl-tide" payment ledger is projected
// into the receipt directory the process environment names; without one,
// or under another profile, nothing is projected.
std::expected<void, Failure> project_payment_ledger(const HarnessCase& harness_case, const HarnessRunResult& run,
                                                    const base::Environment& env) {
  // An absent, non-text or different profile means the case did not ask for a ledger, so this
  // returns success and not an error.
  auto profile = harness_case.metadata.find("payment_ledger_profile");
  if (profile == harness_case.metadata.end() || !profile->second.is_string() ||
      profile->second.as_string() != effects::kPaymentLedgerProfile) {
    return {};
  }
  // The directory is looked up before the scenario id, so a case without the id fails only when a
  // usable directory is set. An unset or non-UTF-8 value counts as no directory.
  auto receipt_dir = env.get("ZELK_RECEIPT_DIR");
  if (!receipt_dir || !base::is_valid_utf8(*receipt_dir)) return {};
  auto scenario = harness_case.metadata.find("payment_ledger_scenario_id");
  if (scenario == harness_case.metadata.end() || !scenario->second.is_string()) {
    return std::unexpected(Failure{Failure::Kind::kLedger, "metadata.payment_ledger_scenario_id is required"});
  }
  // The input borrows the run's receipt by address, so the run must outlive the write below. For a
  // case named "fx" the second member is "gx_fx".
  effects::PaymentLedgerProjectionInput input{fs::path(std::string(*receipt_dir)),
                                              fmt::format("gx_{}", harness_case.name),
                                              run.receipt.created_at.str(),
                                              &run.receipt,
                                              {},
                                              scenario->second.as_string()};
  // Iterating by reference matters: the pointers stored for each step must refer to the run's own
  // elements, not to a loop copy that ends with each turn.
  for (const runner::StepRun& step : run.step_runs) {
    input.steps.push_back(
        effects::PaymentLedgerStep{step.step_id, &step.outputs, step.output.stdout_text, &step.output.metadata, &step.receipt});
  }
  if (auto projected = effects::write_payment_ledger_projection(input); !projected) {
    return std::unexpected(Failure{Failure::Kind::kLedger, projected.error().message()});
  }
  return {};
}

}  // namespace

std::string FixtureRunFailure::line(const fs::path& fixture) const {
  switch (kind) {
    case Kind::kReplay:
      return fmt::format("zelk: native harness replay failed for {}: {}\n", base::path_text(fixture), message);
    case Kind::kLedger: return fmt::format("zelk: payment ledger projection failed: {}\n", message);
    case Kind::kSerialize: return fmt::format("zelk: failed to serialize receipt: {}\n", message);
  }
  // Each named kind returns inside the switch; this covers a value outside the enumeration.
  return {};
}

std::expected<base::JsonValue, FixtureRunFailure> run_harness_fixture(const fs::path& fixture,
                                                                      const FixtureRunOptions& options) {
  // A private copy is needed because taking the signer strips the signing variables from the map,
  // and the caller's options are const.
  base::Environment env = options.env;
  // A fixture seals governed receipts: without a signer nothing of it is
  // read or run, so a broken fixture and missing signing settings report
  // the settings first.
  auto signer = receipt::take_receipt_signer(env);
  if (!signer) return std::unexpected(Failure{Failure::Kind::kReplay, signer.error().message()});
  HarnessRunContext context;
  context.signing = signer->context();
  // Both environments are copied after the signer was taken, so the signing variables reach
  // neither the run nor its commands.
  context.env = env;
  context.command_env = env;
  context.effect_families = options.effect_families;
  context.fixture_file = fixture;

  // path access: the fixture file the user's harness names
  auto text = base::read_regular_file(fixture, kMaxFixtureBytes);
  if (!text) {
    return replay_failure(HarnessFixtureError{HarnessFixtureError::Kind::kRead, base::path_text(fixture),
                                              base::os_error_text(text.error())});
  }
  auto harness_case = build_harness_case(*text);
  if (!harness_case) return replay_failure(harness_case.error());
  // A path such as "flows/" has no file name, so there is no fixture whose parent could anchor the
  // target.
  if (!fixture.has_filename()) return replay_failure(HarnessError::target_without_parent(base::path_text(fixture)));
  // For "flows/fx.yaml" and target "release.yaml" this gives "flows/release.yaml". A bare
  // "fx.yaml" has an empty parent, which leaves the target relative to the current directory.
  const fs::path target = fixture.parent_path() / harness_case->target;

  auto ran = run_harness_case(*harness_case, target, context);
  if (!ran) return replay_failure(ran.error());
  const HarnessCaseRun run{ran->receipt,           ran->step_receipts, ran->status, harness_case->expect.status,
                           harness_case->expect.steps, harness_case->expect.receipt};
  ExpectationCheckContext check{&context.signing, regeneration_requested(), options.write_err};
  // Checking before projecting keeps a run that missed its expectations out of the ledger.
  if (auto checked = check_harness_expectations(run, check); !checked) return replay_failure(checked.error());
  if (auto projected = project_payment_ledger(*harness_case, *ran, options.env); !projected) {
    return std::unexpected(projected.error());
  }
  auto document = receipt::receipt_to_json_value(ran->receipt);
  if (!document) return std::unexpected(Failure{Failure::Kind::kSerialize, document.error().message()});
  return std::move(*document);
}

}  // namespace zelk::harness
