// Checkpoints for tests: a run of two steps whose records fill every member
// the document can hold (a failed attempt, a retried one, a fanout branch, a
// sync point with its gate, journal entries), with step receipts sealed
// under a given signing context so a resume can verify them.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/receipt/store_testing.h"
#include "zelk/runner/checkpoint.h"

namespace zelk::runner::testing {

// Writes `state` as the checkpoint at `path`, a file of the runs directory
// of the store above it ("<store>/runs/<name>"), as a run writes it.
inline std::expected<void, adapters::RuntimeError> write_checkpoint_at(const std::filesystem::path& path,
                                                                       const GraphSkillRunState& state) {
  if (path.parent_path().filename() != receipt::kStoreRunsDirName)
    throw std::invalid_argument("a checkpoint is written in a runs directory: " + path.string());
  return write_graph_checkpoint(receipt::RunStore(path.parent_path().parent_path()), path.filename().native(), state);
}

// The signing context of the test signer made from `seed`.
inline receipt::ReceiptSigningContext signing(char seed = '\x05') { return receipt::testing::test_signer(seed).context(); }

inline kernel::SequentialGraphStepState step_state(std::string id, kernel::SequentialGraphStepStatus status,
                                                   uint32_t attempts) {
  kernel::SequentialGraphStepState step;
  step.step_id = std::move(id);
  step.status = status;
  step.attempts = attempts;
  return step;
}

// One attempt of `step`, its receipt sealed under `signing` and named by its witness.
inline StepRun step_run(const receipt::ReceiptSigningContext& signing, const std::string& step, uint32_t attempt,
                        bool succeeded = true) {
  StepRun run{.step_id = step,
              .attempt = attempt,
              .skill = "tools/" + step,
              .receipt = receipt::testing::sealed_step(signing, step + "-" + std::to_string(attempt))};
  run.output.status = succeeded ? adapters::SkillOutputStatus::kSuccess : adapters::SkillOutputStatus::kFailure;
  run.output.stdout_text = succeeded ? "{\"answer\":42}\n" : "";
  run.output.stderr_text = succeeded ? "" : "boom \"quoted\"\n";
  run.output.exit_code = succeeded ? 0 : -9;
  run.output.duration_ms = 17;
  run.output.metadata = base::JsonObject{{"sandbox", base::JsonObject{{"mode", "off"}}}};
  if (succeeded) run.outputs = base::JsonObject{{"answer", int64_t{42}}, {"note", "caf\u00e9"}};
  run.admission_witness.step_id = step;
  run.admission_witness.receipt_id = run.receipt.id.str();
  return run;
}

// A graph "g" of the steps "a" (failed once, then succeeded) and "b" (a
// fanout branch of "fan", succeeded under an authority witness), with the
// sync point of "fan" and the journal of those four attempts.
inline GraphSkillRunState sample_state(const receipt::ReceiptSigningContext& signing, std::string run_id = "run_1") {
  GraphSkillRunState state;
  state.run_id = std::move(run_id);
  state.runner_name = "main";
  state.graph_inputs = base::JsonObject{{"topic", "checkpoints"}, {"limit", int64_t{3}}};

  GraphCheckpoint& checkpoint = state.checkpoint;
  checkpoint.graph_name = "g";
  checkpoint.state.graph_id = "g";
  checkpoint.state.status = kernel::SequentialGraphStatus::kRunning;
  auto a = step_state("a", kernel::SequentialGraphStepStatus::kSucceeded, 2);
  a.started_at = "2024-05-01T10:00:00.000Z";
  a.completed_at = "2024-05-01T10:00:00.000Z";
  a.outputs = base::JsonObject{{"answer", int64_t{42}}};
  auto b = step_state("b", kernel::SequentialGraphStepStatus::kSucceeded, 1);
  checkpoint.state.steps = {a, b};

  checkpoint.steps.push_back(step_run(signing, "a", 1, false));
  checkpoint.steps.push_back(step_run(signing, "a", 2));
  checkpoint.state.steps[0].receipt_id = checkpoint.steps.back().receipt.id.str();
  StepRun branch = step_run(signing, "b", 1);
  branch.runner = "cli";
  branch.fanout_group = "fan";
  kernel::AuthorityAdmissionWitness authority;
  authority.verb = kernel::AuthorityVerb::kSpawnChild;
  authority.parent_term_id = "term-parent";
  authority.child_term_id = "term-child";
  authority.idempotency_key = "idem-1";
  authority.capability_ref = base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of("zelk:grant:1"),
                                             base::NonEmptyString::of("local"), std::nullopt, std::nullopt,
                                             std::nullopt, base::ReferenceProofKind::kEffectEvidence};
  branch.admission_witness.authority = authority;
  checkpoint.steps.push_back(branch);

  receipt::FanoutReceiptSyncPoint point{base::NonEmptyString::of("fan"),
                                        kernel::FanoutSyncStrategy::kQuorum,
                                        kernel::FanoutSyncAction::kProceed,
                                        base::NonEmptyString::of("quorum_met"),
                                        base::NonEmptyString::of("1 of 1 branches succeeded"),
                                        1,
                                        1,
                                        0,
                                        1,
                                        {base::NonEmptyString::of(branch.receipt.id.str())},
                                        base::JsonObject{{"type", "threshold"}, {"field", "score"}, {"action", "pause"}}};
  checkpoint.sync_points.push_back(point);

  auto entry = [](ExecutionEventType type, std::string message, std::string step) {
    return JournalEntry{ExecutionEvent{type, std::move(message),
                                       base::JsonObject{{"kind", "act_started"}, {"step_id", step}}}};
  };
  checkpoint.journal.entries = {
      entry(ExecutionEventType::kStepStarted, "step a started", "a"),
      entry(ExecutionEventType::kWarning, "step a failed", "a"),
      entry(ExecutionEventType::kStepStarted, "step a started", "a"),
      JournalEntry{ExecutionEvent{ExecutionEventType::kStepCompleted, "step a completed", std::nullopt}},
  };
  return state;
}

}  // namespace zelk::runner::testing
