/*
 * Turns the state of a graph run into checkpoint text and back, and keeps that text in the store's
 * runs directory. The write_ and put_ helpers emit the document member by member, while the record
 * specs and codecs further down describe the same document for reading, so a member's name and
 * place must change on both sides together. Serializing ends by parsing its own text, which ties
 * the two halves: a state that cannot be read back is refused before the disk is touched. Nested
 * graph receipts have no member of their own and travel inside the output's metadata.
 */
#include "zelk/runner/checkpoint.h"

#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/reference.h"
#include "zelk/base/stop_gate.h"
#include "zelk/base/store_reading.h"
#include "zelk/kernel/kernel_input.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_write.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using adapters::SkillOutput;
using adapters::SkillOutputStatus;
using base::JsonContent;
using base::JsonObject;
using base::JsonReader;
using base::JsonWriter;
using base::ReadResult;

// Shared by the three refusals of serialize_graph_skill_run_state: a writer error, an oversized
// text and a failed read-back.
constexpr std::string_view kSerializingContext = "serializing graph state";

// Keeps the member in the document even without a value. T may be any text type that converts
// explicitly to std::string_view.
template <class T>
void put_text_or_null(JsonWriter& w, std::string_view key, const std::optional<T>& text) {
  w.key(key);
  if (text) {
    w.string(std::string_view(*text));
  } else {
    w.null();
  }
}

// The counterpart of put_text_or_null: without a value the key itself is missing. Which of the two
// a member uses is part of the file format.
template <class T>
void put_text_if_present(JsonWriter& w, std::string_view key, const std::optional<T>& text) {
  if (text) w.member(key, std::string_view(*text));
}

// Members in key order, as every value map is kept.
void put_value_map(JsonWriter& w, std::string_view key, const JsonObject& map) {
  w.key(key).begin_object();
  for (const auto& [name, value] : map) w.key(name).value(value);
  w.end_object();
}

// The checkpoint's reference form: absent texts as null, proof_kind left out.
void write_capability_reference(JsonWriter& w, const base::Reference& ref) {
  w.begin_object();
  w.member("type", base::enum_name(ref.type));
  w.member("uri", ref.uri.view());
  put_text_or_null(w, "provider", ref.provider);
  put_text_or_null(w, "locator", ref.locator);
  put_text_or_null(w, "label", ref.label);
  put_text_or_null(w, "observed_at", ref.observed_at);
  if (ref.proof_kind) w.member("proof_kind", base::enum_name(*ref.proof_kind));
  w.end_object();
}

void write_step_state(JsonWriter& w, const kernel::SequentialGraphStepState& step) {
  w.begin_object();
  w.member("stepId", step.step_id);
  w.member("status", kernel::graph_step_status_name(step.status));
  w.key("attempts").unsigned_integer(step.attempts);
  put_text_if_present(w, "startedAt", step.started_at);
  put_text_if_present(w, "completedAt", step.completed_at);
  put_text_if_present(w, "receiptId", step.receipt_id);
  // An unset map writes no member and an empty one writes {}, so the text keeps "no outputs yet"
  // apart from "outputs, but none in them".
  if (step.outputs) put_value_map(w, "outputs", *step.outputs);
  put_text_if_present(w, "error", step.error);
  w.end_object();
}

void write_graph_state(JsonWriter& w, const kernel::SequentialGraphState& state) {
  w.begin_object();
  w.member("graphId", state.graph_id);
  w.member("status", kernel::graph_status_name(state.status));
  w.key("steps").begin_array();
  for (const auto& step : state.steps) write_step_state(w, step);
  w.end_array();
  w.end_object();
}

void write_admission_witness(JsonWriter& w, const kernel::StepAdmissionWitness& witness) {
  w.begin_object();
  w.member("stepId", witness.step_id);
  w.member("receiptId", witness.receipt_id);
  // A witness without authority ends after its receiptId; no null is written in its place.
  if (const auto& authority = witness.authority) {
    w.key("authority").begin_object();
    w.member("verb", base::enum_name(authority->verb));
    w.member("parentTermId", authority->parent_term_id);
    w.member("childTermId", authority->child_term_id);
    put_text_if_present(w, "idempotencyKey", authority->idempotency_key);
    if (authority->capability_ref) {
      w.key("capabilityRef");
      write_capability_reference(w, *authority->capability_ref);
    }
    w.end_object();
  }
  w.end_object();
}

// Indexed by the value of SkillOutputStatus, for writing here and for reading in
// OutputStatusCodec. The order must follow the enum's, and a new enumerator needs its name here,
// or write_skill_output would index past the end.
constexpr std::string_view kOutputStatusNames[] = {"Success", "Failure"};

// The output's metadata as the checkpoint keeps it: the nested graph's
// receipts of the step under their member, and nothing an adapter returned
// under that name.
void put_step_metadata(JsonWriter& w, const SkillOutput& output, const base::JsonArray& nested_graph_receipts) {
  // With metadata {"a": 1, "nested_graph_receipts": "x"} and no receipts of the runner, the text
  // holds {"a": 1}. With one receipt r it holds "a" and "nested_graph_receipts": [r]; the
  // adapter's "x" is gone in both cases.
  const std::string nested_key(kNestedGraphReceiptsKey);
  // The usual step has neither receipts nor the reserved name, so its metadata is written straight
  // from the output without copying the map.
  if (nested_graph_receipts.empty() && !output.metadata.contains(nested_key)) {
    put_value_map(w, "metadata", output.metadata);
    return;
  }
  JsonObject metadata = output.metadata;
  // Erased before the emplace below, which would leave an existing entry as it is and so keep the
  // adapter's value.
  metadata.erase(nested_key);
  if (!nested_graph_receipts.empty()) metadata.emplace(nested_key, nested_graph_receipts);
  put_value_map(w, "metadata", metadata);
}

void write_skill_output(JsonWriter& w, const SkillOutput& output, const base::JsonArray& nested_graph_receipts) {
  w.begin_object();
  w.member("status", kOutputStatusNames[static_cast<size_t>(output.status)]);
  w.member("stdout", output.stdout_text);
  w.member("stderr", output.stderr_text);
  w.key("exit_code");
  // A missing exit code is written as null, so it cannot be mistaken for an exit code of 0.
  if (output.exit_code) {
    w.integer(*output.exit_code);
  } else {
    w.null();
  }
  w.key("duration_ms").unsigned_integer(output.duration_ms);
  put_step_metadata(w, output, nested_graph_receipts);
  w.end_object();
}

void write_step_run(JsonWriter& w, const StepRun& run) {
  w.begin_object();
  w.member("step_id", run.step_id);
  w.key("attempt").unsigned_integer(run.attempt);
  w.member("skill", run.skill);
  put_text_or_null(w, "runner", run.runner);
  put_text_or_null(w, "fanout_group", run.fanout_group);
  w.key("output");
  // The receipts are handed down to the output's writer because a step run has no member for them;
  // StepRunCodec undoes this on reading.
  write_skill_output(w, run.output, run.nested_graph_receipts);
  put_value_map(w, "outputs", run.outputs);
  w.key("receipt");
  receipt::write_receipt(w, run.receipt);
  w.key("admission_witness");
  write_admission_witness(w, run.admission_witness);
  w.end_object();
}

// Members stand in the order of graph_checkpoint_spec. A name that differed from its required row
// there would be skipped as unknown and the row reported missing, so the read-back would refuse
// the whole checkpoint.
void write_graph_checkpoint_record(JsonWriter& w, const GraphCheckpoint& checkpoint) {
  w.begin_object();
  w.member("graph_name", checkpoint.graph_name);
  w.key("state");
  write_graph_state(w, checkpoint.state);
  w.key("steps").begin_array();
  for (const StepRun& run : checkpoint.steps) write_step_run(w, run);
  w.end_array();
  w.key("sync_points");
  receipt::write_fanout_sync_points(w, checkpoint.sync_points);
  w.key("journal");
  write_execution_journal(w, checkpoint.journal);
  w.end_object();
}

using base::skip_unknown;

// Reads a record of a table defined here (records of other layers come with
// their own tables, found by the toolkit).
template <class R, const base::RecordSpec<R>& (*Spec)()>
struct LocalRecordCodec {
  using Value = R;
  // The table is a function rather than an object, so it is built on first use and one table can
  // refer to another without depending on the order of static initialisation.
  static ReadResult<Value> read(JsonReader& r) { return Spec().read(r); }
  static ReadResult<Value> read(const JsonContent& c) { return Spec().read(c); }
};

struct OutputStatusCodec {
  using Value = SkillOutputStatus;
  // Both sources yield an index into kOutputStatusNames, which status() casts back to the enum:
  // "Failure" is index 1 and becomes the enumerator of value 1, the inverse of the lookup in
  // write_skill_output.
  static ReadResult<Value> read(JsonReader& r) { return status(base::read_enum_index(r, kOutputStatusNames)); }
  static ReadResult<Value> read(const JsonContent& c) { return status(base::read_enum_index(c, kOutputStatusNames)); }

 private:
  static ReadResult<Value> status(ReadResult<size_t> index) {
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<SkillOutputStatus>(*index);
  }
};

// The metadata read here still contains any nested graph receipts; they are moved out one level
// up, once the whole step run has been read.
const base::RecordSpec<SkillOutput>& skill_output_spec() {
  static const base::RecordSpec<SkillOutput> spec(
      "struct SkillOutput",
      {
          base::required<&SkillOutput::status, OutputStatusCodec>("status"),
          base::required<&SkillOutput::stdout_text>("stdout"),
          base::required<&SkillOutput::stderr_text>("stderr"),
          base::optional<&SkillOutput::exit_code>("exit_code"),
          base::required<&SkillOutput::duration_ms>("duration_ms"),
          base::required<&SkillOutput::metadata>("metadata"),
      },
      skip_unknown());
  return spec;
}

// nested_graph_receipts has no row, since the file has no such member at this level. Reading
// through this table alone would leave the receipts in the output's metadata, so lists of step
// runs go through StepRunCodec.
const base::RecordSpec<StepRun>& step_run_spec() {
  static const base::RecordSpec<StepRun> spec(
      "struct StepRun",
      {
          base::required<&StepRun::step_id>("step_id"),
          base::required<&StepRun::attempt>("attempt"),
          base::required<&StepRun::skill>("skill"),
          base::optional<&StepRun::runner>("runner"),
          base::optional<&StepRun::fanout_group>("fanout_group"),
          base::required<&StepRun::output, LocalRecordCodec<SkillOutput, skill_output_spec>>("output"),
          base::required<&StepRun::outputs>("outputs"),
          base::required<&StepRun::receipt>("receipt"),
          base::required<&StepRun::admission_witness>("admission_witness"),
      },
      skip_unknown());
  return spec;
}

// A step run whose nested graph receipts, kept in its output's metadata, are
// taken back out of it.
struct StepRunCodec {
  using Value = StepRun;
  static ReadResult<Value> read(JsonReader& r) { return take_nested_receipts(step_run_spec().read(r)); }
  static ReadResult<Value> read(const JsonContent& c) { return take_nested_receipts(step_run_spec().read(c)); }

 private:
  // Reverses put_step_metadata: metadata {"a": 1, "nested_graph_receipts": [r]} becomes metadata
  // {"a": 1} and a receipt list of [r]. Without the entry the list stays empty, which is also how
  // an empty list was written.
  static ReadResult<Value> take_nested_receipts(ReadResult<Value> run) {
    if (!run) return run;
    // extract takes the entry out of the map whatever its type, so a resumed run does not see the
    // reserved name as adapter metadata.
    auto nested = run->output.metadata.extract(std::string(kNestedGraphReceiptsKey));
    // The handle is empty when the key was not there. A value that is not an array is dropped with
    // the handle, without an error, and the list stays empty.
    if (!nested.empty() && nested.mapped().is_array()) {
      run->nested_graph_receipts = std::move(nested.mapped().as_array());
    }
    return run;
  }
};

// The receipt model's sync-point table, with unknown members skipped as in
// every record of the checkpoint.
struct SyncPointCodec {
  using Value = receipt::FanoutReceiptSyncPoint;
  static ReadResult<Value> read(JsonReader& r) { return read_from(r); }
  static ReadResult<Value> read(const JsonContent& c) { return read_from(c); }

 private:
  // Works on a copy of the receipt model's table, because changing the option in place would
  // loosen the reading of sync points for the table's other users too. The copy is made once and
  // then shared.
  static const base::RecordDef& def() {
    static const base::RecordDef def = [] {
      // The null pointer only selects the table by its type.
      base::RecordDef d = receipt::json_record_spec(static_cast<const Value*>(nullptr)).def();
      d.options.unknown = base::UnknownMembers::kSkip;
      return d;
    }();
    return def;
  }
  // One body for both sources. RecordDef does not carry the record's type, so `out` must be of the
  // type whose table def() copied. On failure the partly filled value is dropped and only the
  // error goes up.
  template <class Source>
  static ReadResult<Value> read_from(Source& source) {
    Value out = base::RecordAccess::make<Value>();
    if (auto ok = base::read_record(source, def(), &out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
};

// The journal has readers of its own instead of a table here; this gives them the shape the record
// spec expects of a codec.
struct JournalCodec {
  using Value = ExecutionJournal;
  static ReadResult<Value> read(JsonReader& r) { return read_execution_journal(r); }
  static ReadResult<Value> read(const JsonContent& c) { return read_execution_journal(c); }
};

// The steps must be listed with StepRunCodec, not with a plain LocalRecordCodec over
// step_run_spec, or the nested receipts would stay in the metadata.
const base::RecordSpec<GraphCheckpoint>& graph_checkpoint_spec() {
  static const base::RecordSpec<GraphCheckpoint> spec(
      "struct GraphCheckpoint",
      {
          base::required<&GraphCheckpoint::graph_name>("graph_name"),
          base::required<&GraphCheckpoint::state>("state"),
          base::required<&GraphCheckpoint::steps, base::ListCodec<StepRunCodec>>("steps"),
          base::required<&GraphCheckpoint::sync_points, base::ListCodec<SyncPointCodec>>("sync_points"),
          base::required<&GraphCheckpoint::journal, JournalCodec>("journal"),
      },
      skip_unknown());
  return spec;
}

// The rows follow the order in which serialize_graph_skill_run_state writes the members. A further
// member belongs after skill_dir and must not be required, since a required one would make the
// checkpoints already on disk unreadable.
const base::RecordSpec<GraphSkillRunState>& graph_skill_run_state_spec() {
  static const base::RecordSpec<GraphSkillRunState> spec(
      "struct GraphSkillRunState",
      {
          base::required<&GraphSkillRunState::schema>("schema"),
          base::required<&GraphSkillRunState::run_id>("run_id"),
          base::required<&GraphSkillRunState::runner_name>("runner_name"),
          base::defaulted<&GraphSkillRunState::graph_inputs>("graph_inputs"),
          base::required<&GraphSkillRunState::checkpoint,
                         LocalRecordCodec<GraphCheckpoint, graph_checkpoint_spec>>("checkpoint"),
          base::defaulted<&GraphSkillRunState::skill_dir>("skill_dir"),
      },
      skip_unknown());
  return spec;
}

}  // namespace

// Builds the whole text in memory, then checks it in order of cost: writer errors, size, and last
// the full read-back. The schema is written as the state holds it and is not compared with
// kGraphSkillStateSchema.
std::expected<std::string, RuntimeError> serialize_graph_skill_run_state(const GraphSkillRunState& state) {
  JsonWriter w(JsonWriter::Style::kPretty);
  w.begin_object();
  w.member("schema", state.schema);
  w.member("run_id", state.run_id);
  w.member("runner_name", state.runner_name);
  put_value_map(w, "graph_inputs", state.graph_inputs);
  w.key("checkpoint");
  write_graph_checkpoint_record(w, state.checkpoint);
  put_text_if_present(w, "skill_dir", state.skill_dir);
  w.end_object();
  // The helpers above return nothing, so this is where a failure during writing comes to light.
  auto text = w.finish();
  if (!text) return std::unexpected(RuntimeError::json(std::string(kSerializingContext), text.error().message()));
  // The pretty writer ends with a newline; the checkpoint ends at its brace.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  // Measured after the newline is gone. The limit is inclusive: 67108864 bytes pass, one more is
  // refused. read_graph_checkpoint uses the same bound, so a text accepted here is not too large
  // to load.
  if (text->size() > kMaxGraphStateBytes) {
    return std::unexpected(RuntimeError::json(
        std::string(kSerializingContext),
        fmt::format("graph state of {} bytes exceeds the {}-byte limit", text->size(), kMaxGraphStateBytes)));
  }
  // Only what the reader accepts may replace a checkpoint that can resume.
  if (auto back = parse_graph_skill_run_state(*text); !back) {
    // The parsed copy serves only this check and is discarded; the caller gets the reader's
    // message.
    return std::unexpected(RuntimeError::json(std::string(kSerializingContext), back.error().to_string()));
  }
  // Moves the string out of the result, as a checkpoint may be many megabytes.
  return std::move(*text);
}

ReadResult<GraphSkillRunState> parse_graph_skill_run_state(std::string_view bytes) {
  // The reader's depth argument is one more than the levels it accepts, just as a default of 128
  // allows 127. Here that is 127 + 7 = 134 levels, passed as 135.
  return base::read_whole_text(
      bytes, [](JsonReader& r) { return graph_skill_run_state_spec().read(r); }, kMaxGraphStateLevels + 1);
}

namespace {

// The store's runs directory, made first (with the store) when `missing`
// says so; nullptr when it is not there. A failure as `Io` "{verb} {runs}".
std::expected<std::optional<base::StoreDirectory>, RuntimeError> runs_directory(const receipt::RunStore& store,
                                                                               base::StoreDirectory::Missing missing,
                                                                               std::string_view verb) {
  // Only for error texts. The directory itself is opened below the store's descriptor, not through
  // this path.
  const std::filesystem::path runs = store.path() / receipt::kStoreRunsDirName;
  auto failed = [&](const base::StoreDirectoryError& error) {
    return std::unexpected(RuntimeError::io(fmt::format("{} {}", verb, runs.string()), error.numbered_message()));
  };
  // The store comes first because the runs directory is opened relative to it; `missing` applies
  // to both.
  auto opened = store.directory(missing);
  if (!opened) return failed(opened.error());
  if (*opened == nullptr) return std::nullopt;
  auto dir = (*opened)->beneath(receipt::kStoreRunsDirName, missing);
  if (dir) return std::move(*dir);
  // Absence counts as an empty result only when nothing was to be made. Under kMake the same error
  // is a failure, and any other error, such as a link in the directory's place, is reported in
  // both modes.
  if (missing == base::StoreDirectory::Missing::kLeave && dir.error().kind == base::StoreDirectoryError::Kind::kIo &&
      dir.error().error == std::errc::no_such_file_or_directory)
    return std::nullopt;
  return failed(dir.error());
}

}  // namespace

std::expected<void, RuntimeError> write_graph_checkpoint(const receipt::RunStore& store, std::string_view file_name,
                                                         const GraphSkillRunState& state) {
  // Serialized before anything is opened, so a refused state does not even create the runs
  // directory.
  auto text = serialize_graph_skill_run_state(state);
  if (!text) return std::unexpected(std::move(text.error()));
  // A stopping process leaves the checkpoint as it was before the step.
  base::pass_stop_gate();
  // The runs directory is the store's: in a store of another user, what is
  // made there is given to the store's owner, as the store's own files are.
  auto runs = runs_directory(store, base::StoreDirectory::Missing::kMake, "creating");
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Not flushed to stable storage, at every step of a run: a killed zelk
  // loses nothing by it, and the checkpoint that ends a run goes with its
  // receipts through the store's commit, which flushes them together.
  auto written = base::write_file_atomically(**runs, file_name, *text, base::WriteSync::kNone);
  if (!written) {
    // The failed step decides the context: at kReplace both names matter, the checkpoint's and the
    // temporary file's, while before that only the temporary file was involved.
    const base::AtomicWriteError& e = written.error();
    const std::filesystem::path path = (*runs)->path() / file_name;
    std::string context = e.step == base::AtomicWriteError::Step::kReplace
                              ? fmt::format("replacing {} with {}", path.string(), e.temporary.string())
                              : fmt::format("writing {}", e.temporary.string());
    return std::unexpected(RuntimeError::io(std::move(context), base::os_error_text(e.error)));
  }
  return {};
}

std::expected<std::string, base::StoreDirectoryError> read_graph_checkpoint(const receipt::RunStore& store,
                                                                           std::string_view file_name) {
  // kLeave, so that looking for a checkpoint does not create a store.
  auto opened = store.directory(base::StoreDirectory::Missing::kLeave);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A store that is not there comes as a null pointer, not as an error. It is turned into ENOENT
  // here, so a caller handles a missing store, runs directory and file alike.
  if (*opened == nullptr)
    return std::unexpected(base::StoreDirectoryError{base::StoreDirectoryError::Kind::kIo, store.path(),
                                                     std::make_error_code(std::errc::no_such_file_or_directory)});
  auto runs = (*opened)->beneath(receipt::kStoreRunsDirName);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // The bytes are returned unparsed; the caller passes them to parse_graph_skill_run_state.
  return base::read_store_directory_file(*runs, file_name, kMaxGraphStateBytes);
}

std::expected<void, RuntimeError> remove_dead_checkpoint_writer_files(const receipt::RunStore& store) {
  // With kLeave a missing directory comes back as an empty optional, which skips the sweep below
  // and counts as success.
  auto runs = runs_directory(store, base::StoreDirectory::Missing::kLeave, "reading");
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (*runs)
    base::remove_dead_writer_temp_files(**runs, [](std::string_view target) {
      // Limits the sweep to temporaries of checkpoints: a target "r1.graph-state.json" qualifies,
      // "r1.json" does not, so leftovers of other files in the directory stay.
      return target.ends_with(kCheckpointFileSuffix);
    });
  // Success means that the directory could be opened or was absent; it does not tell whether a
  // file was removed.
  return {};
}

}  // namespace zelk::runner
