/*
 * Runs the step executor against a real command-line skill and a scripted effect family, then
 * checks which family hooks were called, in what order, and what the step returned. The skill
 * leaves a trace on disk when it runs, which is how a test tells a replay from a real run. The
 * replay tests run the step once, turn that result into a record, hand the record to the family
 * and execute the same step again. The family and the test body share one hook log, so it is
 * cleared between two executions when only the second one is to be compared.
 */
#include "zelk/runner/effect_replay.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/parser/yaml_loader.h"
#include "zelk/runner/effect_family_testing.h"
#include "zelk/runner/graph_loop.h"
#include "zelk/runner/step_handlers.h"
#include "zelk/runner/step_run_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using kernel::AuthorityVerb;
using testing::CallLog;
using testing::TestEffectFamily;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;
using Log = std::vector<std::string>;

// One step running the nested skill "tool", which counts its runs in a file
// of its directory and prints {"x": 1}, through the step executor with a
// registry holding the one test family "a".
class EffectSteps : public ::testing::Test {
 protected:
  // The family is given the same log pointer the tests read, and context_ points at registry_, so
  // a test steers a later execution just by setting fields of family_.
  EffectSteps() : family_(std::make_shared<TestEffectFamily>("a", log_)) {
    // YAML single quotes keep backslashes, so the shell receives echo {\"x\": 1} and prints {"x":
    // 1}. The counter path is relative: counting works because the tool runs in its own directory.
    write_file(dir_.path() / "tool" / "X.yaml",
               "runners:\n  main:\n    type: cli-tool\n    command: /bin/sh\n"
               "    args: ['-c', 'echo run >> runs; echo {\\\"x\\\": 1}']\n");
    // EXPECT rather than ASSERT, because a fatal googletest assertion returns from the function,
    // which a constructor does not permit.
    EXPECT_TRUE(register_effect_family(registry_, family_).has_value());
    context_.run_timestamp = testing::kTestRunTimestamp;
    context_.env = base::Environment(base::Environment::Map{{"PATH", "/usr/bin:/bin"}});
    context_.effect_families = &registry_;
    step_.id = "s";
    step_.skill = "tool";
  }

  // Builds a new handler context from the fixture's current fields, so changes a test makes to
  // context_, step_ or family_ take effect at the next call. The literals are the graph name,
  // empty inputs and attempt 1; the nullptr means no nested skill was resolved beforehand.
  StepResult execute() {
    return execute_graph_step(
        StepHandlerContext{context_, step_, base_dir(), "g", host_, JsonObject{}, 1, nullptr, std::nullopt});
  }

  // Canonical, so that comparing a step's reported skill path with it does not depend on symbolic
  // links in the temporary directory's path.
  fs::path base_dir() const { return fs::canonical(dir_.path()); }
  // A run appends the line "run", so two runs leave two line feeds and give 2. No file means the
  // tool has not run yet and gives 0.
  size_t runs_of_tool() const {
    const fs::path counter = dir_.path() / "tool" / "runs";
    if (!fs::exists(counter)) return 0;
    const std::string text = read_file(counter);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The record a family would keep for `run`, sealed at the run timestamp.
  static EffectReplayRecord record_of(const StepRun& run) {
    // The creation time is the constant and is not read from the run, so this fits only a run
    // executed while context_ still held kTestRunTimestamp.
    return EffectReplayRecord{run.receipt.id.str(), testing::kTestRunTimestamp, run.receipt.digest.str(), "a",
                              JsonObject{{"stdout", run.output.stdout_text}}, nullptr};
  }

  TempDir dir_;
  // Must stay declared before family_: members are initialized in declaration order and family_ is
  // constructed from this pointer.
  CallLog log_ = std::make_shared<Log>();
  std::shared_ptr<TestEffectFamily> family_;
  EffectFamilyRegistry registry_;
  GraphRunContext context_;
  parser::GraphStep step_;
  SilentResolutionHost host_;
};

TEST_F(EffectSteps, AnAdmittedStepRunsUnderItsBindingAndRecordsItsCompletion) {
  family_->admission = EffectAdmission{
      kernel::AuthorityAdmissionWitness{AuthorityVerb::kExecute, "term:parent", "term:child", "key-1", std::nullopt},
      "a", nullptr};
  family_->evidence = {base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of("grant:ops")}};
  family_->rail_evidence = "settled";
  auto run = execute();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(runs_of_tool(), 1u);
  // The whole sequence is compared, so an added, missing or reordered hook fails here. Both
  // lookups come before admission, and the state is persisted only after the rail result is
  // recorded.
  EXPECT_EQ(*log_, (Log{"a.replay_lookup", "a.recovery_lookup", "a.admit_effect", "a.check_effect_output",
                        "a.evidence_refs", "a.record_rail_result", "a.persist_effect_state"}));
  ASSERT_TRUE(run->admission_witness.authority.has_value());
  EXPECT_EQ(run->admission_witness.authority->verb, AuthorityVerb::kExecute);
  EXPECT_EQ(run->admission_witness.authority->idempotency_key, "key-1");
  // The admission was built before any receipt existed, so the executor has to fill in the receipt
  // id once the step is sealed.
  EXPECT_EQ(run->admission_witness.receipt_id, run->receipt.id.str());
  EXPECT_EQ(run->receipt.authority.grant_refs, family_->evidence);
  // The output check saw the mapped outputs; the rail hook saw the sealed receipt.
  EXPECT_EQ(*run->output.metadata.at("test_checked_outputs").find("x"), JsonValue(1));
  EXPECT_EQ(*run->output.metadata.at(testing::kTestProofKey).find("receipt_ref"), JsonValue(run->receipt.id.str()));
}

TEST_F(EffectSteps, ARecoveryRefusalEndsTheStepBeforeItRuns) {
  family_->failures = {{"recovery_lookup", EffectFamilyError::rejected("a", AuthorityVerb::kCommit, "in flight")}};
  // An admission is on offer, so the step would not be stopped for lack of one: the refusal from
  // the recovery lookup is what ends it.
  family_->admission = EffectAdmission{{}, "a", nullptr};
  auto run = execute();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), adapters::RuntimeError::Kind::kAuthorityDenied);
  EXPECT_EQ(run.error().message(), "authority Commit denied graph step 's': in flight");
  // The log stops at the refusing hook, which shows that admission was not even asked for.
  EXPECT_EQ(*log_, (Log{"a.replay_lookup", "a.recovery_lookup"}));
  EXPECT_EQ(runs_of_tool(), 0u);
}

TEST_F(EffectSteps, AReplayRebuildsTheSealedStepWithoutRunningIt) {
  auto first = execute();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(runs_of_tool(), 1u);

  // Drops the hooks of the first execution, so the comparison below covers the replay alone.
  log_->clear();
  family_->replay = record_of(*first);
  // The rebuilt receipt is checked at the record's creation time; the run's own takes the run's.
  context_.run_timestamp = "2024-06-01T00:00:00.000Z";
  auto replayed = execute();
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  // Still 1, the count left by the first execution: the replay did not start the tool.
  EXPECT_EQ(runs_of_tool(), 1u);
  EXPECT_EQ(*log_, (Log{"a.replay_lookup", "a.record_replayed_proof", "a.replay_evidence_refs", "a.replay_outcome"}));
  // The sealed receipt belongs to the first run: this one answers with its
  // own receipt, made at its own time, that names the sealed one.
  EXPECT_NE(replayed->receipt.id, first->receipt.id);
  EXPECT_EQ(replayed->receipt.created_at.str(), "2024-06-01T00:00:00.000Z");
  const std::vector<base::Reference>& grants = replayed->receipt.authority.grant_refs;
  // Fatal, because back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(grants.empty());
  // The sealed receipt is the last grant: its id is in the uri and its digest in the locator, so
  // both values that identify it can be read from the new receipt.
  EXPECT_EQ(grants.back().type, base::ReferenceKind::kReceipt);
  EXPECT_EQ(grants.back().uri.str(), "zelk:receipt:" + first->receipt.id.str());
  EXPECT_EQ(grants.back().locator->str(), first->receipt.digest.str());
  EXPECT_EQ(replayed->admission_witness.receipt_id, replayed->receipt.id.str());
  EXPECT_FALSE(replayed->admission_witness.authority.has_value());
  EXPECT_EQ(replayed->skill, (base_dir() / "tool").string());
  EXPECT_EQ(replayed->output.stdout_text, first->output.stdout_text);
  // The record made by record_of stores only stdout, so the exit code of a successful run comes
  // from the rebuild.
  EXPECT_EQ(replayed->output.exit_code, 0);
  EXPECT_EQ(replayed->output.metadata.at("test_replayed"), JsonValue(true));
  // The record holds no mapped outputs either; x is obtained again from the stored stdout text.
  EXPECT_EQ(replayed->outputs.at("x"), JsonValue(1));
}

TEST_F(EffectSteps, AReplayThatDoesNotHoldEndsTheStepWithoutRunningIt) {
  auto first = execute();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const EffectReplayRecord sealed = record_of(*first);
  const std::string id = sealed.receipt_id;
  const std::string digest = sealed.digest;
  // One way to spoil a replay. The change edits a copy of the sealed record or the shared family,
  // error is the exact message or empty when its hash cannot be written down beforehand, and calls
  // shows how far the replay got.
  struct Case {
    const char* name;
    std::function<void(EffectReplayRecord&, TestEffectFamily&)> change;
    std::string error;
    Log calls;
  };
  // The expected calls fix the order of the checks. A bad stored output or an unknown family stops
  // right after the lookup, a receipt mismatch comes after the evidence is gathered, and
  // replay_outcome is reached only once id and digest both match. The digest case leaves the id
  // intact, since the id is compared first.
  const Case cases[] = {
      {"a failed stored output", [](auto& r, auto&) { r.outputs = JsonObject{{"status", "failure"}}; },
       "graph step 's' has invalid run configuration: sealed effect replay requires a successful stored output",
       {"a.replay_lookup"}},
      {"a malformed stored output", [](auto& r, auto&) { r.outputs = JsonObject{{"stderr", 1}}; },
       "graph step 's' has invalid run configuration: effect replay output stderr must be a string",
       {"a.replay_lookup"}},
      {"another digest", [](auto& r, auto&) { r.digest = "sha256:other"; },
       "graph step 's' has invalid run configuration: sealed effect replay rebuilt receipt digest " + digest +
           ", expected sha256:other",
       {"a.replay_lookup", "a.record_replayed_proof", "a.replay_evidence_refs"}},
      {"another id", [](auto& r, auto&) { r.receipt_id = "sha256:other"; },
       "graph step 's' has invalid run configuration: sealed effect replay rebuilt receipt " + id +
           ", expected sha256:other",
       {"a.replay_lookup", "a.record_replayed_proof", "a.replay_evidence_refs"}},
      {"other evidence", [](auto&, auto& f) {
         f.replay_evidence = {base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of("grant:x")}};
       },
       "", {"a.replay_lookup", "a.record_replayed_proof", "a.replay_evidence_refs"}},
      {"a family that is not configured", [](auto& r, auto&) { r.family_name = "gone"; },
       "receipt validation failed: effect family gone is not configured", {"a.replay_lookup"}},
      {"a refused proof", [](auto&, auto& f) {
         f.failures = {{"record_replayed_proof",
                        EffectFamilyError::failed("a", "recording replayed supervisor proof metadata", "m")}};
       },
       "receipt validation failed: effect family a failed during recording replayed supervisor proof metadata: m",
       {"a.replay_lookup", "a.record_replayed_proof"}},
      {"refused evidence", [](auto&, auto& f) {
         f.failures = {{"replay_evidence_refs", EffectFamilyError::rejected("a", AuthorityVerb::kCommit, "m")}};
       },
       "receipt validation failed: effect family a rejected Commit: m",
       {"a.replay_lookup", "a.record_replayed_proof", "a.replay_evidence_refs"}},
      {"a refused outcome", [](auto&, auto& f) {
         f.failures = {{"replay_outcome", EffectFamilyError::rejected("a", AuthorityVerb::kCommit, "proof mismatch")}};
       },
       "authority Commit denied graph step 's': proof mismatch",
       {"a.replay_lookup", "a.record_replayed_proof", "a.replay_evidence_refs", "a.replay_outcome"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectReplayRecord record = sealed;
    // The record is copied afresh for this case but the family is shared, so what an earlier case
    // set on it must be cleared or it would fail this one too.
    family_->failures.clear();
    family_->replay_evidence.clear();
    c.change(record, *family_);
    // Assigned after the change, because the change edits the local copy.
    family_->replay = record;
    log_->clear();
    auto run = execute();
    ASSERT_FALSE(run.has_value());
    // Evidence the original receipt did not grant under changes the rebuilt receipt's content.
    const std::string expected = c.error.empty() ? run.error().message() : c.error;
    EXPECT_EQ(run.error().message(), expected);
    // With no fixed message the comparison above holds trivially, so the prefix is the real check.
    // It ends before the hash and names the receipt rather than its digest, so the id check is the
    // one that failed.
    if (c.error.empty()) {
      EXPECT_TRUE(expected.starts_with("graph step 's' has invalid run configuration: sealed effect replay rebuilt "
                                       "receipt sha256:"));
    }
    EXPECT_EQ(*log_, c.calls);
  }
  // Checked after the loop: the single run is the one that produced the sealed record, and none of
  // the cases added another.
  EXPECT_EQ(runs_of_tool(), 1u);
}

// Sealing the graph receipt re-seals the step receipt under its parent; the
// family's proof then names the re-sealed receipt, not the one of the step.
TEST_F(EffectSteps, AGraphRunRefreshesProofsWhenItsReceiptIsSealed) {
  family_->admission = EffectAdmission{{}, "a", nullptr};
  family_->rail_evidence = "settled";
  auto document = parser::load_graph_yaml("name: g\nsteps:\n  - {id: s, skill: tool}\n");
  ASSERT_TRUE(document.has_value());
  auto graph = parser::validate_graph(*document);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  auto result = run_graph_from_main(context_, base_dir(), *graph, host_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const StepRun& run = result->state.step_runs.at(0);
  // A parent in the lineage shows this is the receipt re-sealed under the graph, without which the
  // proof comparison below would prove little.
  ASSERT_TRUE(run.receipt.lineage.has_value());
  ASSERT_TRUE(run.receipt.lineage->parent.has_value());
  // The expected proof is computed from the re-sealed id and digest, so a proof left over from the
  // step's first sealing would not match.
  EXPECT_EQ(JsonValue(run.output.metadata.at(testing::kTestProofKey)),
            JsonValue(testing::test_proof("settled", run.receipt.id.str(), run.receipt.digest.str())));
  EXPECT_EQ(log_->back(), "a.refresh_supervisor_proof");
}

TEST_F(EffectSteps, AReplayedStepNeedsASkillTarget) {
  // The step becomes an inline command, leaving the replay no nested skill to resolve.
  step_.skill.reset();
  step_.run = JsonObject{{"type", "cli-tool"}, {"command", "/bin/true"}};
  // The id and digest match no real receipt. The error expected below is about the target, so the
  // target is looked for before the receipts are compared.
  family_->replay = EffectReplayRecord{"sha256:r", testing::kTestRunTimestamp, "sha256:d", "a", {}, nullptr};
  auto run = execute();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "graph step 's' has no skill target");
}

}  // namespace
}  // namespace zelk::runner
