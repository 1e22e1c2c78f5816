/*
 * Turns one history query into the finished output of the command, either JSON or indented text.
 * run_history_command resolves the receipt paths, obtains the optional verifier, runs the query
 * and passes its report to one of the two renderers. The steps are chained through std::expected,
 * so a failed one returns a HistoryCommandError and the later ones do not run. The renderers work
 * from the report and their arguments alone and share no state.
 */
#include "zelk/workspace/history_command.h"

#include <vector>

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/verify.h"
#include "zelk/runner/rerun_command.h"

namespace zelk::workspace {
namespace {

using runner::HistoryQueryResult;
using runner::HistoryReceipt;
using runner::PendingRun;

// Writes one complete object, so the writer must stand where a value is expected, here inside the
// open "receipts" array.
void write_receipt(base::JsonWriter& w, const HistoryReceipt& r) {
  w.begin_object()
      .member("id", r.id)
      .member("receipt_ref", r.receipt_ref)
      .member("name", r.name)
      .member("status", r.status)
      .member("created_at", r.created_at)
      .member("harness_id", r.harness_id)
      .member("harness_state", r.harness_state)
      .member("summary", r.summary)
      .member("source_type", r.source_type)
      .member("actors", r.actors)
      .member("artifact_types", r.artifact_types);
  w.key("verification").begin_object().member("status", r.verification_status).end_object();
  w.end_object();
}

// Keys are camelCase here but snake_case in write_receipt, and readers of the JSON see both. The
// two optionals also differ when absent: resumeSkillRef is left out, while ledgerVerification
// stays as null.
void write_pending_run(base::JsonWriter& w, const PendingRun& p) {
  w.begin_object().member("id", p.id).member("name", p.name).member("kind", p.kind).member("status", p.status);
  w.member("startedAt", p.started_at);
  if (p.resume_skill_ref) w.member("resumeSkillRef", *p.resume_skill_ref);
  w.member("selectedRunner", p.selected_runner);
  w.member("stepIds", p.step_ids).member("stepLabels", p.step_labels);
  // The key is already written at this point, so both branches below must produce exactly one
  // value.
  w.key("ledgerVerification");
  if (p.ledger_verification) {
    w.begin_object().member("status", p.ledger_verification->status);
    if (p.ledger_verification->reason) w.member("reason", *p.ledger_verification->reason);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Prefers the first label to the first id. With neither, the result is empty and the run's line
// just shows a wider gap.
std::string pending_step(const PendingRun& p) {
  if (!p.step_labels.empty()) return p.step_labels.front();
  if (!p.step_ids.empty()) return p.step_ids.front();
  return {};
}

// A rerun command needs the skill reference. Without one the hint can only give the run id and
// leave the skill to the reader, and receipt_dir goes unused.
std::string pending_next_line(const PendingRun& p, const std::optional<std::string>& receipt_dir) {
  if (!p.resume_skill_ref)
    return fmt::format("     next  write answers.json, then rerun the original skill with --run-id {} --answers answers.json",
                       p.id);
  return fmt::format("     next  {}", runner::build_rerun_command(p.id, p.resume_skill_ref, p.selected_runner,
                                                                   receipt_dir, std::nullopt));
}

}  // namespace

std::string HistoryCommandError::message() const {
  switch (kind) {
    case Kind::kConfig: return detail;
    case Kind::kQuery: return query.message();
    case Kind::kSerialize: return fmt::format("failed to serialize history: {}", detail);
  }
  // Reached only if kind holds a value outside the enumerators; it gives every path a return
  // value.
  return detail;
}

std::expected<std::shared_ptr<const receipt::ReceiptSignatureVerifier>, HistoryCommandError> history_verifier(
    const base::Environment& env) {
  using State = receipt::VerifyKeySettings::State;
  receipt::VerifyKeySettings settings = receipt::read_verify_key_settings(env);
  switch (settings.state) {
    // This is a success holding a null pointer, not an error. Callers must test the expected first
    // and the pointer separately.
    case State::kUnset: return nullptr;
    case State::kPartial:
      return std::unexpected(HistoryCommandError{
          HistoryCommandError::Kind::kConfig,
          fmt::format("{} and {} must be set together", receipt::kVerifyKidVar, receipt::kVerifyKeyVar)});
    case State::kMalformed:
      return std::unexpected(
          HistoryCommandError{HistoryCommandError::Kind::kConfig, receipt::malformed_verify_key_message()});
    case State::kSet: break;
  }
  // Only kSet gets this far, so the key is dereferenced in no other state.
  return std::make_shared<receipt::TrustedKeyReceiptVerifier>(std::vector<receipt::TrustedReceiptKey>{*settings.key});
}

std::string_view short_history_id(std::string_view id) {
  // UTF-8 continuation bytes have the form 10xxxxxx. If byte 12 is 0xA9, masking gives 0x80, so a
  // cut there would split a character and the whole id is returned. The size test comes first
  // because id[12] is read. The result views the caller's bytes and must not outlive them.
  if (id.size() > 12 && (static_cast<unsigned char>(id[12]) & 0xC0) != 0x80) return id.substr(0, 12);
  return id;
}

std::string render_history_text(const HistoryQueryResult& report, const std::optional<std::string>& query,
                                const std::optional<std::string>& receipt_dir) {
  // Both lists must be empty. A report with one pending run and no receipts goes on to the listing
  // as "0 receipt(s), 1 needs_agent".
  if (report.receipts.empty() && report.pending_runs.empty()) {
    if (query) return fmt::format("\n  No receipts matched {}.\n  Try zelk history to see every local run.\n\n", *query);
    return "\n  No receipts yet. Try a run first:\n  zelk skill <skill-dir> --json\n  zelk harness <fixture.yaml> --json\n\n";
  }
  std::vector<std::string> lines = {""};
  if (report.pending_runs.empty()) {
    lines.push_back(fmt::format("  history  {} receipt(s)", report.receipts.size()));
  } else {
    lines.push_back(
        fmt::format("  history  {} receipt(s), {} needs_agent", report.receipts.size(), report.pending_runs.size()));
  }
  lines.emplace_back();
  bool any_resume_ref = false;
  for (const auto& p : report.pending_runs) {
    lines.push_back(fmt::format("  *  {}  needs_agent  {}  {}", p.name, pending_step(p), short_history_id(p.id)));
    lines.push_back(pending_next_line(p, receipt_dir));
    // One run with a reference is enough for the closing hint to speak of the commands above, even
    // if other runs have none.
    any_resume_ref = any_resume_ref || p.resume_skill_ref.has_value();
  }
  for (const auto& r : report.receipts)
    lines.push_back(fmt::format("  {}  {}  {}  {}", r.status, r.name, r.verification_status, short_history_id(r.id)));
  lines.emplace_back();
  if (report.pending_runs.empty()) {
    lines.emplace_back("  next  zelk history <receipt-id> --json");
  } else if (any_resume_ref) {
    lines.emplace_back("  next  write answers.json, then rerun one of the commands above");
  } else {
    lines.emplace_back("  next  write answers.json, then rerun the original skill with the shown run id");
  }
  lines.emplace_back();
  std::string out;
  // Line feeds go only between entries, so the empty first and last entries are what make the text
  // begin and end with one.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::expected<std::string, HistoryCommandError> render_history_json(const HistoryQueryResult& report) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("projector_id", report.projector_id).member("store_label", report.store_label);
  w.key("receipts").begin_array();
  for (const auto& r : report.receipts) write_receipt(w, r);
  w.end_array().key("pendingRuns").begin_array();
  for (const auto& p : report.pending_runs) write_pending_run(w, p);
  w.end_array().end_object();
  auto text = w.finish();
  // The writer calls above are not checked one by one; a failure surfaces here, from finish().
  if (!text) return std::unexpected(HistoryCommandError{HistoryCommandError::Kind::kSerialize, text.error().message()});
  return std::move(*text);
}

std::expected<std::string, HistoryCommandError> run_history_command(const HistoryCommandOptions& options,
                                                                    const base::Environment& env,
                                                                    const std::filesystem::path& cwd) {
  receipt::ReceiptPaths paths = receipt::resolve_receipt_paths({&env, cwd.string(), std::nullopt, options.receipt_dir});
  auto verifier = history_verifier(env);
  // Tests the expected, not the pointer, so an unset key passes and the query receives a null
  // verifier. A bad key setting ends the command before the query runs.
  if (!verifier) return std::unexpected(verifier.error());
  auto report = runner::run_history_query(paths.receipt_dir, paths.cwd, paths.project_dir, options.query, *verifier);
  if (!report) {
    HistoryCommandError error{HistoryCommandError::Kind::kQuery};
    // message() reads this field for kQuery, so detail can stay empty.
    error.query = std::move(report.error());
    return std::unexpected(std::move(error));
  }
  if (options.json_output) return render_history_json(*report);
  return render_history_text(*report, options.query.query, options.receipt_dir);
}

}  // namespace zelk::workspace
