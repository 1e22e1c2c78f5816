/*
 * Drives the hooks with test families that record their calls in one shared log, so a test can
 * check both the answer and who was asked. The first tests cover error texts and the registry
 * itself. The fixture then registers two families in reverse name order, and its tests set answers
 * or failures on them, call a hook and compare the log. The last test runs real graph sealing with
 * the refresh callback and checks the proofs against the receipts it leaves behind.
 */
#include "zelk/runner/effect_hooks.h"

#include <gtest/gtest.h>

#include "zelk/receipt/graph_receipt.h"
#include "zelk/runner/effect_family_testing.h"
#include "zelk/runner/step_run_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using kernel::AuthorityVerb;
using testing::CallLog;
using testing::TestEffectFamily;
using Log = std::vector<std::string>;

// Each case is checked three ways: the family error's own text, its mapping for step "s", and the
// evidence form, which is the own text behind a fixed prefix.
TEST(EffectFamilyError, DisplaysAndMapsOntoTheStepsError) {
  struct Case {
    EffectFamilyError error;
    std::string display;
    std::string mapped;  // map_effect_family_error for step "s"
  };
  // The phases are picked around the search for "state". "state admission lookup" and "persisting
  // state" contain it and map to an effect-state error. "State lookup" differs only in its capital
  // letter and ends as a receipt error, as does "authority grant evidence", which lacks the word.
  const Case cases[] = {
      {EffectFamilyError::rejected("payment", AuthorityVerb::kCommit, "m"), "effect family payment rejected Commit: m",
       "authority Commit denied graph step 's': m"},
      {EffectFamilyError::rejected("p", AuthorityVerb::kSpawnChild, "no"), "effect family p rejected SpawnChild: no",
       "authority SpawnChild denied graph step 's': no"},
      {EffectFamilyError::failed("payment", "state admission lookup", "locked"),
       "effect family payment failed during state admission lookup: locked",
       "effect state failed while state admission lookup: locked"},
      {EffectFamilyError::failed("payment", "persisting state", "disk full"),
       "effect family payment failed during persisting state: disk full",
       "effect state failed while persisting state: disk full"},
      {EffectFamilyError::failed("payment", "reading supervisor proof metadata", "bad"),
       "effect family payment failed during reading supervisor proof metadata: bad",
       "receipt validation failed: effect family payment failed during reading supervisor proof metadata: bad"},
      {EffectFamilyError::failed("provider_permission", "authority grant evidence", "m"),
       "effect family provider_permission failed during authority grant evidence: m",
       "receipt validation failed: effect family provider_permission failed during authority grant evidence: m"},
      {EffectFamilyError::failed("payment", "State lookup", "m"), "effect family payment failed during State lookup: m",
       "receipt validation failed: effect family payment failed during State lookup: m"},
      {EffectFamilyError::not_configured("payment"), "effect family payment is not configured",
       "receipt validation failed: effect family payment is not configured"},
      {EffectFamilyError::invalid("runtime", "missing field `refs`"),
       "effect family runtime is invalid: missing field `refs`",
       "receipt validation failed: effect family runtime is invalid: missing field `refs`"},
      {EffectFamilyError::already_configured("payment"), "effect family payment is already configured",
       "receipt validation failed: effect family payment is already configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(map_effect_family_error("s", c.error).message(), c.mapped);
    // The evidence hooks never tell verbs or phases apart.
    EXPECT_EQ(effect_family_display_error(c.error).message(), "receipt validation failed: " + c.display);
  }
}

TEST(EffectFamilyRegistry, HoldsOneFamilyPerNameAndFindsNamesExactly) {
  const EffectFamilyRegistry built = build_effect_families(base::Environment{});
  std::vector<std::string> names;
  // The map key and the family's own name must agree, since bindings are resolved through the key
  // while messages carry the family's name.
  for (const auto& [name, family] : built) {
    EXPECT_EQ(family->family_name(), name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"payment", "provider_permission"}));
  CallLog log = std::make_shared<Log>();
  EffectFamilyRegistry registry;
  ASSERT_TRUE(register_effect_family(registry, std::make_shared<TestEffectFamily>("payment", log)).has_value());
  // A second object under a taken name is refused, so registering again cannot replace the family
  // already in use.
  auto again = register_effect_family(registry, std::make_shared<TestEffectFamily>("payment", log));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "effect family payment is already configured");
  EXPECT_TRUE(find_effect_family(registry, "payment").has_value());
  // A prefix search would accept "payments" and a search that ignores case would accept "Payment";
  // both have to miss, and the error repeats the name that was asked for.
  for (const char* name : {"payments", "", "Payment"}) {
    auto missing = find_effect_family(registry, name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), EffectFamilyError::not_configured(name));
  }
}

// The declaration order of the members matters. Members are initialised in that order, and the
// initialisers of b_ and a_ call add(), which uses log_ and registry_. Moving either family above
// those two would make add() work on members that do not exist yet.
class EffectHooks : public ::testing::Test {
 protected:
  EffectHooks() : b_(add("b")), a_(add("a")) { step_.id = "s"; }

  // Returns the concrete type so a test can still set answers and failures after registration; the
  // registry and the fixture share the same object.
  std::shared_ptr<TestEffectFamily> add(const std::string& name) {
    auto family = std::make_shared<TestEffectFamily>(name, log_);
    EXPECT_TRUE(register_effect_family(registry_, family).has_value());
    return family;
  }

  EffectStepView view() const { return EffectStepView{step_, inputs_, env_, dir_, receipt_dir_, protected_paths_}; }

  // The context stays null because the test family never reads it. The optional parts of the
  // witness are left empty, as these tests look only at the verb.
  static EffectAdmission admission_by(const std::string& family, AuthorityVerb verb) {
    return EffectAdmission{kernel::AuthorityAdmissionWitness{verb, "parent", "child", std::nullopt, std::nullopt},
                           family, nullptr};
  }

  CallLog log_ = std::make_shared<Log>();
  EffectFamilyRegistry registry_;
  parser::GraphStep step_;
  JsonObject inputs_;
  RunEnvironment env_;
  fs::path dir_ = "skill";
  process::ProtectedPaths protected_paths_;
  std::optional<std::string> receipt_dir_;
  // Registered as "b" then "a"; consulted as "a" then "b".
  std::shared_ptr<TestEffectFamily> b_;
  std::shared_ptr<TestEffectFamily> a_;
};

// The fixture's own registry still holds two families, so the empty log at the end proves that the
// hooks used only the registry passed to them.
TEST_F(EffectHooks, AnEmptyRegistryAsksNoOneAndBindsNothing) {
  const EffectFamilyRegistry none;
  EXPECT_EQ(lookup_effect_replay(view(), none).value(), std::nullopt);
  EXPECT_TRUE(check_effect_recovery(view(), none).has_value());
  EXPECT_FALSE(lookup_effect_admission(view(), none).value().has_value());
  EXPECT_TRUE(all_families_allow_runtime_index(view(), none));
  std::vector<StepRun> runs;
  // The returned callback itself must be empty, for a null registry as well as an empty one, so
  // that its receiver can tell there is nothing to refresh.
  EXPECT_FALSE(supervisor_proof_refresh(&none, runs));
  EXPECT_FALSE(supervisor_proof_refresh(nullptr, runs));
  EXPECT_TRUE(log_->empty());
}

TEST_F(EffectHooks, TheFirstFamilyInNameOrderToAnswerWins) {
  // Both families would admit the step, with different verbs, so the verb in the binding shows
  // whose admission was used. The single log entry then shows that "b" was never asked.
  a_->admission = admission_by("a", AuthorityVerb::kExecute);
  b_->admission = admission_by("b", AuthorityVerb::kCommit);
  auto binding = lookup_effect_admission(view(), registry_);
  ASSERT_TRUE(binding.has_value());
  ASSERT_TRUE(binding->has_value());
  EXPECT_EQ((*binding)->family_name, "a");
  EXPECT_EQ((*binding)->authority.verb, AuthorityVerb::kExecute);
  EXPECT_EQ((*binding)->family, registry_.at("a"));
  EXPECT_EQ(*log_, (Log{"a.admit_effect"}));

  log_->clear();
  EffectReplayRecord record;
  record.family_name = "b";
  record.receipt_id = "sha256:r";
  // Only "b" has a record. "a" succeeds with an empty answer, which must not end the walk, so the
  // log holds both lookups in name order.
  b_->replay = record;
  auto replay = lookup_effect_replay(view(), registry_);
  ASSERT_TRUE(replay.has_value());
  ASSERT_TRUE(replay->has_value());
  EXPECT_EQ((*replay)->receipt_id, "sha256:r");
  EXPECT_EQ(*log_, (Log{"a.replay_lookup", "b.replay_lookup"}));

  log_->clear();
  // "a" still allows the index, so the walk has to go on to "b", whose refusal decides the result.
  b_->allow_index = false;
  EXPECT_FALSE(all_families_allow_runtime_index(view(), registry_));
  EXPECT_EQ(*log_, (Log{"a.allows_runtime_index", "b.allows_runtime_index"}));
}

// A refusal from "a" must not be covered up by a later family that would have answered. For each
// operation the test checks the mapped message and that the log holds one call.
TEST_F(EffectHooks, TheFirstRefusalEndsTheWalk) {
  struct Case {
    const char* operation;
    EffectFamilyError error;
    std::string message;
  };
  const Case cases[] = {
      {"recovery_lookup", EffectFamilyError::rejected("a", AuthorityVerb::kCommit, "in flight"),
       "authority Commit denied graph step 's': in flight"},
      {"admit_effect", EffectFamilyError::rejected("a", AuthorityVerb::kExecute, "no grant"),
       "authority Execute denied graph step 's': no grant"},
      {"replay_lookup", EffectFamilyError::failed("a", "state replay lookup", "corrupt"),
       "effect state failed while state replay lookup: corrupt"},
  };
  // Makes "b" ready to admit the step. In the admit_effect case, a walk that skipped over errors
  // would therefore return a binding instead of the refusal.
  b_->admission = admission_by("b", AuthorityVerb::kExecute);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    log_->clear();
    // Assigning a new map drops the failure of the previous case, so exactly one operation fails
    // each time.
    a_->failures = {{c.operation, c.error}};
    const std::string operation = c.operation;
    std::string message;
    if (operation == "recovery_lookup") {
      // Calling error() requires that the hook failed, so these lines rely on the failure set just
      // above.
      message = check_effect_recovery(view(), registry_).error().message();
    } else if (operation == "admit_effect") {
      message = lookup_effect_admission(view(), registry_).error().message();
    } else {
      message = lookup_effect_replay(view(), registry_).error().message();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(*log_, (Log{"a." + operation}));
  }
}

TEST_F(EffectHooks, BoundHooksFindTheirFamilyByNameAndMapItsErrors) {
  EffectFamilyBinding bound{{}, "b", registry_.at("b"), nullptr};
  // The name and the pointer disagree on purpose: the pointer leads to a registered family, the
  // name to none. The "not configured" errors below show that the hooks go by the name.
  EffectFamilyBinding gone{{}, "gone", registry_.at("a"), nullptr};
  adapters::SkillOutput output;
  const JsonObject outputs{{"x", 1}};
  const StepRun run = testing::sealed_step_run("s", outputs);

  // The test family copies the outputs it was given into the metadata, which shows that the hook
  // hands over the caller's output object and the mapped outputs.
  ASSERT_TRUE(check_effect_output(bound, registry_, step_, output, outputs).has_value());
  EXPECT_EQ(output.metadata.at("test_checked_outputs"), JsonValue(outputs));
  EXPECT_EQ(check_effect_output(gone, registry_, step_, output, outputs).error().message(),
            "receipt validation failed: effect family gone is not configured");
  EXPECT_EQ(effect_evidence_refs(gone, registry_).error().message(),
            "receipt validation failed: effect family gone is not configured");
  EXPECT_EQ(record_effect_completion(gone, registry_, step_, output, outputs, run.receipt).error().message(),
            "receipt validation failed: effect family gone is not configured");

  b_->evidence = {base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of("grant:1")}};
  auto refs = effect_evidence_refs(bound, registry_);
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, b_->evidence);
  // The same kind of error names the verb and step when it comes from the completion hooks. Here
  // it must appear as a receipt error with the family's own text, because evidence errors skip the
  // step mapping.
  b_->failures = {{"evidence_refs", EffectFamilyError::rejected("b", AuthorityVerb::kCommit, "m")}};
  EXPECT_EQ(effect_evidence_refs(bound, registry_).error().message(),
            "receipt validation failed: effect family b rejected Commit: m");

  log_->clear();
  ASSERT_TRUE(record_effect_completion(bound, registry_, step_, output, outputs, run.receipt).has_value());
  EXPECT_EQ(*log_, (Log{"b.record_rail_result", "b.persist_effect_state"}));
  log_->clear();
  // A failure in the first hook must keep the second from running, so the log below ends after
  // record_rail_result.
  b_->failures = {{"record_rail_result", EffectFamilyError::rejected("b", AuthorityVerb::kCommit, "mismatch")}};
  EXPECT_EQ(record_effect_completion(bound, registry_, step_, output, outputs, run.receipt).error().message(),
            "authority Commit denied graph step 's': mismatch");
  EXPECT_EQ(*log_, (Log{"b.record_rail_result"}));
  // Replacing the map also clears the record_rail_result failure; without that, the call would
  // stop early and never reach the persist hook.
  b_->failures = {{"persist_effect_state", EffectFamilyError::failed("b", "persisting state", "full")}};
  EXPECT_EQ(record_effect_completion(bound, registry_, step_, output, outputs, run.receipt).error().message(),
            "effect state failed while persisting state: full");
}

// Graph sealing re-seals every kept step receipt with its parent; each family
// then re-derives its proof against the new receipt, and refuses evidence
// changed after it was sealed.
TEST_F(EffectHooks, GraphSealingRefreshesProofsAgainstTheResealedReceipts) {
  // Step "one" appears twice. Sealing keeps the last run of a step, so positions 1 and 2 are kept
  // and position 0 is dropped.
  std::vector<StepRun> runs = {testing::sealed_step_run("one", {}), testing::sealed_step_run("two", {}),
                               testing::sealed_step_run("one", {})};
  // Gives each run a valid proof made from its receipt as it stands before sealing. The refresh
  // recomputes that digest first, and so it accepts the evidence.
  for (StepRun& run : runs) {
    run.output.metadata[testing::kTestEvidenceKey] = "paid " + run.step_id;
    run.output.metadata[testing::kTestProofKey] =
        testing::test_proof("paid " + run.step_id, run.receipt.id.str(), run.receipt.digest.str());
  }
  auto seal = [&](std::vector<StepRun>& steps) {
    receipt::GraphSealInput input;
    input.run_id = "g";
    // The input points at the receipts inside the vector, so the vector must not grow until
    // sealing returns. The entries follow its order because the refresh callback uses the step
    // index to find the output.
    for (StepRun& run : steps) input.steps.push_back({run.step_id, &run.receipt});
    input.closed_at = testing::kTestRunTimestamp;
    input.outcome = {"graph_closed", "graph g completed", receipt::ClosureDisposition::kClosed};
    input.refresh_proofs = supervisor_proof_refresh(&registry_, steps);
    return receipt::seal_graph_receipt(std::move(input), receipt::ReceiptSigningContext{});
  };

  // Copied before sealing changes anything, so it serves twice: as the baseline for the
  // comparisons below, and as a second, still unsealed set of runs for the refusal at the end.
  std::vector<StepRun> tampered = runs;
  const JsonObject before = runs[2].output.metadata;
  auto sealed = seal(runs);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  // Only the kept runs (the last of each step) are refreshed, by every family in name order.
  EXPECT_EQ(*log_, (Log{"a.refresh_supervisor_proof", "b.refresh_supervisor_proof", "a.refresh_supervisor_proof",
                        "b.refresh_supervisor_proof"}));
  EXPECT_EQ(runs[0].output.metadata, tampered[0].output.metadata);
  for (size_t kept : {size_t{1}, size_t{2}}) {
    const StepRun& run = runs[kept];
    EXPECT_NE(run.output.metadata, tampered[kept].output.metadata);
    // The run's receipt is by now the re-sealed one, so a proof still tied to the old id or digest
    // would differ here. The evidence text itself has to stay the same.
    EXPECT_EQ(JsonValue(run.output.metadata.at(testing::kTestProofKey)),
              JsonValue(testing::test_proof("paid " + run.step_id, run.receipt.id.str(), run.receipt.digest.str())));
  }
  EXPECT_NE(before, runs[2].output.metadata);

  // Changes the evidence but leaves its proof alone. The digest recomputed from "paid twice" and
  // the old receipt no longer equals the stored one. Position 1 is used because it is a kept run;
  // the dropped run at position 0 is never refreshed.
  tampered[1].output.metadata[testing::kTestEvidenceKey] = "paid twice";
  auto refused = seal(tampered);
  ASSERT_FALSE(refused.has_value());
  // The text is the family error's own, with no receipt prefix, because the callback returns a
  // plain string. It names "a", the first family asked.
  EXPECT_EQ(refused.error().message(),
            "effect family a failed during refreshing supervisor proof metadata: stored evidence does not match the "
            "sealed evidence_digest");
}

}  // namespace
}  // namespace zelk::runner
