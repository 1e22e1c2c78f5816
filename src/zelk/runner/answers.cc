/*
 * Reads answers files and the checkpoints of graph runs, and decides whether a run may start or
 * continue. An answers file yields its answers with a digest as provenance. To continue, a
 * checkpoint is parsed, matched against the requested run, runner and skill, has its step receipts
 * verified, and is then turned into the in-memory graph state. To start fresh, the same checkpoint
 * must be absent or finished. Refusals are errors whose text names the run id or the path.
 */
#include "zelk/runner/answers.h"

#include <system_error>

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_value_read.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/id_segment.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using adapters::SkillRunError;

SkillRunError malformed_checkpoint(const std::filesystem::path& path, std::string_view cause) {
  return SkillRunError::failed(fmt::format(kMalformedCheckpointText, path.string(), cause));
}

// The checkpoint `file_name` of `store` as messages name it.
std::filesystem::path stored_checkpoint_path(const receipt::RunStore& store, std::string_view file_name) {
  return store.path() / receipt::kStoreRunsDirName / file_name;
}

// Why the checkpoint at `path` could not be read, as a run failure.
SkillRunError unread_checkpoint(const std::filesystem::path& path, const base::StoreDirectoryError& error) {
  // Wrapped as an I/O error, unlike malformed_checkpoint: here the file's content was never seen.
  return SkillRunError(RuntimeError::io(fmt::format("reading {}", path.string()), error.numbered_message()));
}

// Graph sealing signs the kept step receipts again, so a receipt edited in
// the unsigned checkpoint must be caught here, before it is built upon.
std::expected<void, SkillRunError> verify_step_receipts(const std::filesystem::path& path,
                                                        const GraphCheckpoint& checkpoint,
                                                        const receipt::ReceiptSigningContext& signing) {
  for (const StepRun& run : checkpoint.steps) {
    const std::string& receipt_id = run.receipt.id.str();
    const kernel::StepAdmissionWitness& witness = run.admission_witness;
    // Compares the witness with the run it is stored beside, both step id and receipt id. A
    // witness for step "a" kept with a run of step "b" is refused even if the receipt itself
    // verifies.
    if (witness.step_id != run.step_id || witness.receipt_id != receipt_id) {
      return std::unexpected(malformed_checkpoint(
          path, fmt::format(kCheckpointWitnessMismatchText, run.step_id, run.attempt, witness.step_id,
                            witness.receipt_id, receipt_id)));
    }
    // The id comparison above does not look at the receipt's content or signature; this call
    // checks the receipt with the signing context. The first failure ends the loop, and a
    // checkpoint without steps passes.
    if (auto verified = receipt::verify_stored_receipt(path, run.receipt, signing); !verified) {
      return std::unexpected(malformed_checkpoint(
          path, fmt::format(kCheckpointStepReceiptText, run.step_id, run.attempt, verified.error().message())));
    }
  }
  return {};
}

}  // namespace

std::expected<AnswersDocument, SkillRunError> read_answers_document(const std::string& path) {
  // path access: the answers file the user named
  auto text = base::read_command_input(std::filesystem::path(path), kMaxAnswersFileBytes, base::InputEncoding::kUtf8);
  if (!text) return std::unexpected(SkillRunError(RuntimeError::io(fmt::format("reading {}", path), text.error().message())));
  auto value = base::deserialize_json_value(*text);
  if (!value) {
    return std::unexpected(
        SkillRunError(RuntimeError::json(fmt::format("parsing answers file {}", path), value.error().to_string())));
  }
  // The digest is taken over the text as read, not the parsed value, so two files with equal JSON
  // but different spacing have different provenance.
  base::Reference provenance{.type = base::ReferenceKind::kArtifact,
                             .uri = base::NonEmptyString::of(base::sha256_prefixed_hex(*text)),
                             .label = base::NonEmptyString::of("answers file")};
  return AnswersDocument{std::move(*value), std::move(provenance)};
}

std::expected<AnswersFile, SkillRunError> read_answers_file(const std::string& path) {
  auto read = read_answers_document(path);
  if (!read) return std::unexpected(std::move(read.error()));
  // Needed before as_object below; read_answers_document accepts any JSON value.
  if (!read->document.is_object()) return std::unexpected(SkillRunError::failed("answers file must be a JSON object"));
  base::JsonObject& document = read->document.as_object();
  auto wrapped = document.find("answers");
  // Both forms are accepted. {"a": 1} is taken whole, while {"answers": {"a": 1}, "note": 2} gives
  // {"a": 1} and drops the note. A top-level key "answers" therefore always means the wrapped
  // form.
  if (wrapped == document.end()) return AnswersFile{std::move(document), std::move(read->provenance)};
  if (!wrapped->second.is_object()) return std::unexpected(SkillRunError::failed("answers field must be a JSON object"));
  return AnswersFile{std::move(wrapped->second.as_object()), std::move(read->provenance)};
}

std::filesystem::path graph_runs_state_path(const std::filesystem::path& receipt_dir, const std::string& run_id) {
  // The run id is sanitized for the file name, so that name need not equal the id. The reader
  // compares the unsanitized id stored inside the checkpoint.
  return receipt_dir / receipt::kStoreRunsDirName / (sanitize_id_segment(run_id) + std::string(kCheckpointFileSuffix));
}

std::string graph_run_skill(const std::filesystem::path& skill_dir) {
  // path access: the skill directory, not a store
  if (auto real = base::real_directory_path(skill_dir, {})) return base::path_text(*real);
  std::error_code ec;
  // Reached when the real path cannot be resolved. The text is then made absolute and normalized
  // by its spelling alone, with links left unresolved; if even that fails, the path is used as
  // given.
  const std::filesystem::path absolute = std::filesystem::absolute(skill_dir, ec);
  return base::path_text(base::normalize_path_lexically(ec ? skill_dir : absolute));
}

std::expected<GraphSkillRunState, SkillRunError> read_graph_skill_run_state(
    const receipt::RunStore& store, std::string_view file_name, const std::string& run_id, const GraphRunMaker& maker,
    const receipt::ReceiptSigningContext& signing) {
  // Used for messages only; the reading itself goes through the store and the file name.
  const std::filesystem::path path = stored_checkpoint_path(store, file_name);
  auto text = read_graph_checkpoint(store, file_name);
  if (!text) return std::unexpected(unread_checkpoint(path, text.error()));
  auto state = parse_graph_skill_run_state(*text);
  if (!state) return std::unexpected(malformed_checkpoint(path, state.error().to_string()));
  // The schema is compared before any other field is relied on, and the message shows both the
  // expected and the found one.
  if (state->schema != kGraphSkillStateSchema) {
    return std::unexpected(
        SkillRunError::failed(fmt::format(kCheckpointSchemaMismatchText, run_id, kGraphSkillStateSchema,
                                          state->schema)));
  }
  if (state->run_id != run_id) {
    return std::unexpected(SkillRunError::failed(fmt::format(kCheckpointRunIdMismatchText, run_id, state->run_id)));
  }
  if (state->runner_name != maker.runner_name) {
    return std::unexpected(SkillRunError::failed(
        fmt::format(kCheckpointRunnerMismatchText, run_id, maker.runner_name, state->runner_name)));
  }
  // A finished run has nothing left to continue, so its checkpoint is refused here, whereas
  // check_fresh_graph_run lets a new run replace it.
  if (journal_finished(state->checkpoint.journal)) {
    return std::unexpected(SkillRunError::failed(fmt::format(kGraphRunFinishedText, run_id)));
  }
  // Of another graph, the resume refuses it by the graph's name.
  if (state->skill_dir && *state->skill_dir != maker.skill && state->checkpoint.graph_name == maker.graph_name) {
    return std::unexpected(
        SkillRunError::failed(fmt::format(kCheckpointOtherSkillText, run_id, *state->skill_dir, maker.skill,
                                          *state->skill_dir, path.string())));
  }
  // The last check, once the checkpoint is known to belong to this run; the state is handed out
  // only after each receipt has passed.
  if (auto verified = verify_step_receipts(path, state->checkpoint, signing); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(*state);
}

std::expected<void, SkillRunError> check_fresh_graph_run(const receipt::RunStore& store, std::string_view file_name,
                                                         const std::string& run_id, const GraphRunMaker& maker) {
  const std::filesystem::path path = stored_checkpoint_path(store, file_name);
  auto text = read_graph_checkpoint(store, file_name);
  // Tested ahead of the missing-file case, so that a link in the checkpoint's place is reported
  // and never taken for a free run id.
  if (!text && text.error().kind == base::StoreDirectoryError::Kind::kLink)
    return std::unexpected(unread_checkpoint(path, text.error()));
  // No checkpoint means that the run id is unused. Other read errors fall through to the refusal
  // at the end.
  if (!text && text.error().error == std::errc::no_such_file_or_directory) return {};
  if (text) {
    auto state = parse_graph_skill_run_state(*text);
    // Comes before the graph and skill comparisons, so the id of a finished run can be used again
    // even by another graph.
    if (state && journal_finished(state->checkpoint.journal)) return {};
    // Continuing it would refuse this graph, or this skill: the advice must lead elsewhere.
    if (state && state->checkpoint.graph_name != maker.graph_name) {
      return std::unexpected(SkillRunError::failed(fmt::format(kOtherGraphCheckpointText, run_id,
                                                               state->checkpoint.graph_name, path.string(),
                                                               maker.graph_name)));
    }
    // Same graph but another skill directory. A checkpoint that stores no directory, or does not
    // parse, gets the general refusal below.
    if (state && state->skill_dir && *state->skill_dir != maker.skill) {
      return std::unexpected(SkillRunError::failed(
          fmt::format(kOtherSkillCheckpointText, run_id, *state->skill_dir, path.string(), *state->skill_dir,
                      maker.skill)));
    }
  }
  // Whatever else lies there may be a run waiting for its answers.
  return std::unexpected(SkillRunError::failed(fmt::format(kUnfinishedCheckpointText, run_id, path.string())));
}

base::JsonObject resumed_graph_inputs(const GraphSkillRunState& state, const base::JsonObject& request_inputs) {
  // One or the other, never merged: stored {"a": 1} with requested {"b": 2} resumes with {"a": 1}
  // alone. The request counts only when nothing is stored.
  return state.graph_inputs.empty() ? request_inputs : state.graph_inputs;
}

std::expected<GraphRunState, RuntimeError> resume_graph_state(const parser::GraphDefinition& graph,
                                                              GraphCheckpoint checkpoint) {
  // Checked before anything is moved out of the checkpoint. The refusal moves only the name, which
  // is not needed again.
  if (checkpoint.graph_name != graph.name) {
    return std::unexpected(RuntimeError::checkpoint_graph_mismatch(std::move(checkpoint.graph_name), graph.name));
  }
  GraphRunState state;
  // Positions are built from the graph as it is now, not from the checkpoint, which supplies only
  // progress.
  state.steps = build_step_position_index(graph.steps, to_sequential_step_definitions(graph.steps));
  state.graph_id = graph.name;
  state.state = std::move(checkpoint.state);
  // Moved before the index is built, since the index holds positions in this vector. With runs for
  // steps a, b, a the index ends as a at 2 and b at 1, while all three runs stay in the list.
  state.step_runs = std::move(checkpoint.steps);
  // A later attempt of a step replaces the earlier one: the index points at the latest.
  for (size_t i = 0; i < state.step_runs.size(); ++i) state.step_run_index.insert_or_assign(state.step_runs[i].step_id, i);
  state.sync_points = std::move(checkpoint.sync_points);
  state.journal = std::move(checkpoint.journal);
  return state;
}

}  // namespace zelk::runner
