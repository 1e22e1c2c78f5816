/*
 * Turns the payment evidence of a finished run into a JSON artifact and one line in that run's
 * ledger file. The entry point, write_payment_ledger_projection, gathers evidence from the steps
 * in order, checks that their receipts belong to the graph receipt, and classifies the payment as
 * settled or refused. The artifact text is rendered before any directory is opened, and both
 * directories are open before either file is written. The artifact is written first and the ledger
 * line, which names it, second. Failures travel back as error values, and the first one ends the
 * work. The event builder and the event matcher share one layout, by which a repeated projection
 * finds its own earlier line.
 */
#include "zelk/effects/payment_ledger_projection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/stop_gate.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/payment_rail.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;
using Error = PaymentLedgerProjectionError;
using ErrorKind = PaymentLedgerProjectionError::Kind;

// Written by receipt_uri_of, demanded by is_receipt_ref and cut off again to form the artifact's
// file name. The cut goes by length alone, so it must come after the check.
constexpr std::string_view kReceiptUriPrefix = "zelk:receipt:";
// Stands in new events and is what payment_ledger_event_matches looks for in old ones. With
// another value, lines already in a ledger would no longer be recognised and the same projection
// would be appended again.
constexpr std::string_view kProjectedKind = "payment_ledger_projected";
// A ledger holds one line per event of one run; anything near this is not one.
constexpr size_t kMaxLedgerBytes = 64u << 20;

// The kind tells which one of the four optionals is filled; the others stay empty. The step is
// borrowed from the projection's input, whose vector must outlive the items and not be resized
// meanwhile.
struct LedgerItem {
  enum class Kind { kReservation, kSettlement, kRefusal, kPaid };
  Kind kind;
  const PaymentLedgerStep* step;
  std::optional<PaymentReservationEvidence> reservation;
  std::optional<PaymentSettlementEvidence> settlement;
  std::optional<PaymentRefusalEvidence> refusal;
  std::optional<PaidToolEvidence> paid;
};

// A step's standard output read as one JSON object, when it is one.
std::optional<base::JsonObject> parse_step_stdout_object(std::string_view text) {
  auto value = base::deserialize_json_value(text);
  // Output that is not JSON, or is JSON of another type, yields nothing and no error, because a
  // step may print whatever it likes.
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

// Decides only whether a projection is attempted. A packet that cannot be read counts as none
// here, without an error; if another step does carry a reservation, collect_evidence reads all
// steps again and its errors do count.
bool carries_reservation(const PaymentLedgerStep& step) {
  auto in_outputs = has_payment_reservation_packet(*step.outputs);
  if (!in_outputs) return false;
  if (*in_outputs) return true;
  auto object = parse_step_stdout_object(step.stdout_text);
  if (!object) return false;
  auto in_stdout = has_payment_reservation_packet(*object);
  return in_stdout && *in_stdout;
}

// Reads one kind of packet from the step's outputs, else from its standard
// output when that is a JSON object (parsed at most once per step).
template <class Read>
auto read_from_step(const PaymentLedgerStep& step, std::optional<std::optional<base::JsonObject>>& stdout_object,
                    const Read& read) -> decltype(read(*step.outputs)) {
  // The cache has three states: the outer optional is empty before the first parse, the inner one
  // is empty when the text was no object, and otherwise the object is held. That keeps a text that
  // failed to parse from being parsed again for the next kind of packet.
  auto found = read(*step.outputs);
  // A refusal ends the search just as a found packet does: standard output fills in for an absent
  // packet, not for a bad one.
  if (!found || *found) return found;
  if (!stdout_object) stdout_object = parse_step_stdout_object(step.stdout_text);
  if (!*stdout_object) return found;
  return read(**stdout_object);
}

// Items keep the order of the steps and, within a step, the order reservation, settlement,
// refusal, paid tool. One step may give up to four items. first_of and the evidence references
// rely on this order, and the first bad packet ends the whole collection.
LedgerResult<std::vector<LedgerItem>> collect_evidence(const std::vector<PaymentLedgerStep>& steps) {
  std::vector<LedgerItem> items;
  for (const PaymentLedgerStep& step : steps) {
    // Declared inside the loop so that one step's parsed output is not taken for the next step's.
    std::optional<std::optional<base::JsonObject>> stdout_object;
    auto reservation = read_from_step(step, stdout_object, read_payment_reservation_packet);
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    if (*reservation) items.push_back({LedgerItem::Kind::kReservation, &step, std::move(**reservation), {}, {}, {}});
    // The supervisor proof is read from the step's metadata even when the packet itself comes from
    // standard output, hence the wrapper around the two-argument reader.
    auto settlement = read_from_step(step, stdout_object, [&step](const base::JsonObject& outputs) {
      return read_rail_result_packet(outputs, *step.metadata);
    });
    if (!settlement) return std::unexpected(std::move(settlement.error()));
    if (*settlement) items.push_back({LedgerItem::Kind::kSettlement, &step, {}, std::move(**settlement), {}, {}});
    auto refusal = read_from_step(step, stdout_object, read_payment_refusal_packet);
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    if (*refusal) items.push_back({LedgerItem::Kind::kRefusal, &step, {}, {}, std::move(**refusal), {}});
    auto paid = read_from_step(step, stdout_object, read_paid_tool_result);
    if (!paid) return std::unexpected(std::move(paid.error()));
    if (*paid) items.push_back({LedgerItem::Kind::kPaid, &step, {}, {}, {}, std::move(**paid)});
  }
  return items;
}

// The pointer leads into the vector, so the vector must not grow while it is held. A null result
// means that no step gave this kind of evidence.
const LedgerItem* first_of(const std::vector<LedgerItem>& items, LedgerItem::Kind kind) {
  auto it = std::ranges::find_if(items, [kind](const LedgerItem& item) { return item.kind == kind; });
  return it == items.end() ? nullptr : &*it;
}

std::string receipt_uri_of(const receipt::Receipt& receipt) {
  return fmt::format("{}{}", kReceiptUriPrefix, receipt.id.view());
}

// The act of `holder` that carries the settlement's typed rail proof (a
// verification reference of effect evidence located at its key).
const receipt::ReceiptAct* proving_act(const receipt::Receipt& holder, const PaymentSettlementEvidence& s) {
  // An act counts only when one reference fits both the settlement's proof reference and its
  // idempotency key. The first such act is returned, and the pointer lives no longer than the
  // receipt.
  for (const receipt::ReceiptAct& act : holder.acts) {
    for (const receipt::CriterionBinding& binding : act.criterion_bindings) {
      for (const base::Reference& r : binding.verification_refs) {
        if (is_typed_rail_proof(r, s.proof_ref, s.idempotency_key)) return &act;
      }
    }
  }
  return nullptr;
}

// Both pointers are set or both are null. The holder is kept because the supervisor proof is tied
// to the receipt the act was found on, which may be the graph's or the step's.
struct ProvingAct {
  const receipt::ReceiptAct* act = nullptr;
  const receipt::Receipt* holder = nullptr;
};

// The receipt (id, digest) a settlement's supervisor proof must be tied to:
// the one holding the proving act; or, when that receipt answers a replayed
// spend, the sealed receipt of the run that paid, which it names by id and
// digest, since a replay has no evidence to re-derive the proof from.
std::pair<std::string_view, std::string_view> proof_receipt(const receipt::Receipt& holder,
                                                            const PaymentSettlementEvidence& s) {
  if (const auto& proof = s.supervisor_proof) {
    // A replay is recognised by a grant reference equal to the one built from the proof's receipt
    // id and digest together. A receipt that names the same id under another digest does not
    // match, and the holder's own id and digest are used.
    const base::Reference sealed = sealed_effect_receipt_reference(proof->receipt_ref, proof->receipt_digest);
    if (std::ranges::find(holder.authority.grant_refs, sealed) != holder.authority.grant_refs.end()) {
      return {proof->receipt_ref, proof->receipt_digest};
    }
  }
  // The views returned point into the holder or into the settlement, so both must stay alive and
  // unchanged while the pair is in use.
  return {holder.id.view(), holder.digest.view()};
}

// Graph sealing leaves the graph receipt without acts and keeps the rail
// proof in the act of the step that settled, whose re-sealed receipt the
// supervisor proof is refreshed against; a graph receipt that does carry
// the proof still answers first.
ProvingAct find_proving_act(const receipt::Receipt& graph, const receipt::Receipt& settling_step,
                            const PaymentSettlementEvidence& s) {
  if (const receipt::ReceiptAct* act = proving_act(graph, s)) return {act, &graph};
  if (const receipt::ReceiptAct* act = proving_act(settling_step, s)) return {act, &settling_step};
  return {};
}

// For a refused payment the amount stays 0 and the proof references stay empty, while the other
// members repeat the reservation and so tell which spend was refused.
struct LedgerAccrual {
  uint64_t amount_minor = 0;
  std::string currency, rail, counterparty, operation, idempotency_key;
  std::vector<std::string> rail_proof_refs;
};

// The stage is the id of the step whose evidence held the refusal.
struct LedgerRefusal {
  std::string reason_code, refused_stage;
  bool rail_call_performed = false, ledger_spend_recorded = false;
};

// The flag and the optional refusal are set together in classify; render_artifact takes the
// disposition from the one and the refusal's members from the other.
struct LedgerProjection {
  std::string source_receipt_id;
  bool refused = false;
  LedgerAccrual accrual;
  std::optional<LedgerRefusal> refusal;
  std::vector<std::string> evidence_refs;
};

// Needs a reservation in every case, then a refusal or a settlement, and takes the first of each
// in step order. The settlement path runs from the cheap comparison with the reservation, through
// finding the act that carries the rail proof, to the supervisor proof and the paid tools'
// references.
LedgerResult<LedgerProjection> classify(const receipt::Receipt& graph, const std::vector<LedgerItem>& items) {
  const LedgerItem* reservation_item = first_of(items, LedgerItem::Kind::kReservation);
  if (!reservation_item) return std::unexpected(Error(ErrorKind::kNoReservationEvidence));
  const PaymentReservationEvidence& reservation = *reservation_item->reservation;
  const LedgerItem* refusal_item = first_of(items, LedgerItem::Kind::kRefusal);
  const LedgerItem* settlement_item = first_of(items, LedgerItem::Kind::kSettlement);

  LedgerProjection p;
  p.source_receipt_id = receipt_uri_of(graph);
  p.accrual.currency = reservation.currency;
  p.accrual.rail = reservation.rail;
  p.accrual.counterparty = reservation.counterparty;
  p.accrual.operation = reservation.operation;
  p.accrual.idempotency_key = reservation.idempotency_key;
  // A refusal is looked at before a settlement, so a run holding both projects as refused, with
  // amount 0, and the settlement's checks are not made.
  if (refusal_item) {
    const PaymentRefusalEvidence& f = *refusal_item->refusal;
    p.refused = true;
    p.refusal = LedgerRefusal{f.reason_code, std::string(refusal_item->step->step_id), f.rail_call_performed,
                              f.ledger_spend_recorded};
  } else if (settlement_item) {
    const PaymentSettlementEvidence& s = *settlement_item->settlement;
    // The four members both sides carry must be equal: 1250 USD reserved and 1200 USD settled is
    // refused. The counterparty is not among them because the settlement has none; it is compared
    // through the supervisor proof instead.
    if (s.amount_minor != reservation.amount_minor || s.currency != reservation.currency ||
        s.rail != reservation.rail || s.idempotency_key != reservation.idempotency_key) {
      return std::unexpected(Error(ErrorKind::kSettlementReservationMismatch));
    }
    const ProvingAct proving = find_proving_act(graph, *settlement_item->step->receipt, s);
    if (!proving.act) {
      return std::unexpected(Error(ErrorKind::kSettlementProofNotOnReceipt, s.proof_ref, graph.id.str()));
    }
    // The receipt is chosen from the act's holder and not simply from the graph, since the two
    // differ when the step's receipt carries the act, and differ again for a replayed spend.
    const auto [tied_id, tied_digest] = proof_receipt(*proving.holder, s);
    if (auto e = check_settlement_supervisor_proof(s, reservation, proving.act->id.view(), tied_id, tied_digest)) {
      return std::unexpected(std::move(*e));
    }
    std::vector<PaidToolEvidence> paid;
    // Paid tools are gathered from every step, not just the one that settled, so a single foreign
    // reference anywhere in the run refuses the projection.
    for (const LedgerItem& item : items) {
      if (item.kind == LedgerItem::Kind::kPaid) paid.push_back(*item.paid);
    }
    if (auto e = check_paid_tool_proof_refs(paid, s.proof_ref)) return std::unexpected(std::move(*e));
    p.accrual.amount_minor = s.amount_minor;
    p.accrual.currency = s.currency;
    p.accrual.rail = s.rail;
    p.accrual.idempotency_key = s.idempotency_key;
    p.accrual.rail_proof_refs = {s.proof_ref};
  } else {
    return std::unexpected(Error(ErrorKind::kNoSettlementOrRefusal));
  }

  // Keeps the first place of each reference and drops repeats, so the list has a stable order.
  // This matters because the list is written into the artifact as it stands.
  auto add_ref = [&p](std::string ref) {
    if (std::ranges::find(p.evidence_refs, ref) == p.evidence_refs.end()) p.evidence_refs.push_back(std::move(ref));
  };
  // Each settlement or refusal adds the subject of its step's receipt and then a receipt
  // reference. The spend capabilities follow in a loop of their own, so they come last although
  // reservations are collected first within a step.
  for (const LedgerItem& item : items) {
    if (item.kind != LedgerItem::Kind::kSettlement && item.kind != LedgerItem::Kind::kRefusal) continue;
    add_ref(item.step->receipt->subject.ref.uri.str());
    // A replayed settlement names the sealed receipt of the payment, as the
    // run that paid did: the same payment projects the same evidence.
    add_ref(item.settlement
                ? fmt::format("{}{}", kReceiptUriPrefix, proof_receipt(*item.step->receipt, *item.settlement).first)
                : receipt_uri_of(*item.step->receipt));
  }
  for (const LedgerItem& item : items) {
    if (item.kind == LedgerItem::Kind::kReservation) add_ref(item.reservation->spend_capability_ref);
  }
  return p;
}

// What follows the prefix becomes the artifact's file name, so slashes and dots are not allowed in
// it. "zelk:receipt:r_1" passes; "zelk:receipt:a/b" and the bare prefix do not.
bool is_receipt_ref(std::string_view source_receipt_id) {
  if (!source_receipt_id.starts_with(kReceiptUriPrefix)) return false;
  const std::string_view rest = source_receipt_id.substr(kReceiptUriPrefix.size());
  return !rest.empty() &&
         std::ranges::all_of(rest, [](char c) { return base::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-'; });
}

// The members come out in the order of these calls, so moving a line changes the artifact's bytes.
// A failure of the writer shows up only in the result of finish.
base::WriteResult<std::string> render_artifact(const LedgerProjection& p, std::string_view scenario_id) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object();
  w.member("schema_version", "zelk.payment_ledger_projection.v1");
  w.member("payment_profile", kPaymentLedgerProfile);
  w.member("scenario_id", scenario_id);
  w.member("source_receipt_id", p.source_receipt_id);
  w.member("disposition", p.refused ? "refused" : "settled");
  w.key("accrual").begin_object();
  w.key("amount_minor").unsigned_integer(p.accrual.amount_minor);
  w.member("currency", p.accrual.currency);
  w.member("rail", p.accrual.rail);
  w.member("counterparty", p.accrual.counterparty);
  w.member("operation", p.accrual.operation);
  w.member("idempotency_key", p.accrual.idempotency_key);
  w.member("rail_proof_refs", p.accrual.rail_proof_refs);
  w.end_object();
  // The key is written for settled payments too, with null as its value, so a reader finds the
  // same members in both dispositions.
  w.key("refusal");
  if (p.refusal) {
    w.begin_object();
    w.member("reason_code", p.refusal->reason_code);
    w.member("refused_stage", p.refusal->refused_stage);
    w.member("rail_call_performed", p.refusal->rail_call_performed);
    w.member("ledger_spend_recorded", p.refusal->ledger_spend_recorded);
    w.end_object();
  } else {
    w.null();
  }
  w.member("evidence_refs", p.evidence_refs);
  w.end_object();
  return w.finish();
}

// The ledger's directories, below the store opened once for the projection
// (made when missing), private to the store's owner, who is given them, and
// the files in them, when that is another user. A symbolic link on the way is
// refused naming it.
struct LedgerDirectories {
  base::StoreDirectory artifacts;
  base::StoreDirectory ledgers;
};

// Both directories are reached through the one opened store, not by resolving the store's path a
// second time. Failures at the store or the artifacts carry the artifact error kind, those at the
// ledgers the event kind.
LedgerResult<LedgerDirectories> open_ledger_directories(const fs::path& store_dir, const fs::path& artifacts,
                                                        const fs::path& ledgers) {
  // Octal 0700 lets the owner read, write and enter, and gives group and others nothing.
  constexpr mode_t kPrivate = 0700;
  using Missing = base::StoreDirectory::Missing;
  auto failed = [](ErrorKind kind, const base::StoreDirectoryError& error) {
    return std::unexpected(Error(kind, base::path_text(error.path), error.numbered_message()));
  };
  auto store = base::StoreDirectory::open_or_make(store_dir, kPrivate);
  if (!store) return failed(ErrorKind::kArtifactIo, store.error());
  auto artifact_dir = store->beneath(artifacts, Missing::kMake, kPrivate);
  if (!artifact_dir) return failed(ErrorKind::kArtifactIo, artifact_dir.error());
  auto ledger_dir = store->beneath(ledgers, Missing::kMake, kPrivate);
  if (!ledger_dir) return failed(ErrorKind::kEventIo, ledger_dir.error());
  return LedgerDirectories{std::move(*artifact_dir), std::move(*ledger_dir)};
}

LedgerResult<void> write_artifact(const base::StoreDirectory& directory, const std::string& file_name,
                                  std::string_view text) {
  const fs::path path = directory.path() / file_name;
  auto created = base::create_file_atomically(directory, file_name, text, base::WriteSync::kDurable);
  if (created) return {};
  // A name already taken in a conflicting way gets an error kind of its own, so a caller can tell
  // it from a failing disk. Other failures name the path the write itself reported, which need not
  // be the artifact's.
  if (created.error().kind == base::AtomicWriteError::Kind::kConflict) {
    return std::unexpected(Error(ErrorKind::kArtifactConflict, base::path_text(path)));
  }
  return std::unexpected(Error(ErrorKind::kArtifactIo, base::path_text(created.error().path), created.error().message()));
}

// An empty line is blank too, since the test holds for no characters at all. Such lines are
// skipped before parsing, where they would count as bad JSON.
bool blank_line(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; });
}

// The system's text for `error` on the ledger file at `path`; a symbolic
// link in its place is named as one.
std::string ledger_error_text(const fs::path& path, const std::error_code& error) {
  // Opening with O_NOFOLLOW reports a link in the last place as too many levels of links, a text
  // that would mislead here.
  if (error == std::errc::too_many_symbolic_link_levels) return base::symbolic_link_refusal(path);
  return base::os_error_text(error);
}

// Appends `text` to the ledger `name` of `directory`, which exists: the file
// itself, never a link, a FIFO (EINVAL) or a file that has other names too
// (EMLINK: a line appended there would land in that other file).
std::expected<void, std::error_code> append_to_ledger(const base::StoreDirectory& directory, const std::string& name,
                                                      std::string_view text) {
  // Without O_CREAT a ledger removed since it was read is an error, not a new file. O_APPEND puts
  // each write at the end as it is at that moment, even when another process has added lines, and
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader.
  base::OwnedFd fd(::openat(directory.fd(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::last_error());
  struct stat st {};
  // The checks look at the opened descriptor and not at the name again, so the file examined is
  // the very one that gets the line.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (st.st_nlink != 1) return std::unexpected(std::make_error_code(std::errc::too_many_links));
  if (auto wrote = base::write_all(fd.get(), text); !wrote) return std::unexpected(wrote.error());
  // Some file systems report a failed write only on closing, so the result of the close decides
  // success as well.
  if (fd.close() != 0) return std::unexpected(base::last_error());
  return {};
}

// Appends `line` unless the ledger already holds this projection's event:
// the same event is success, another one a conflict. A new ledger comes into
// place whole, holding its first line; when another writer's comes first,
// the ledger is read again, once.
LedgerResult<void> record_event(const base::StoreDirectory& directory, const std::string& name,
                                const std::string& line, const PaymentLedgerEventSubject& subject,
                                bool read_again = true) {
  const fs::path path = directory.path() / name;
  const std::string shown = base::path_text(path);
  // The read result steers the rest: text is searched for the event, a missing file leads to
  // creation, and any other error ends the call.
  auto existing = base::read_regular_file_at(directory.fd(), name, kMaxLedgerBytes);
  // A last line left without its line feed stays a line of its own.
  std::string text = existing && !existing->empty() && !existing->ends_with('\n') ? "\n" + line + "\n" : line + "\n";
  if (existing) {
    if (!base::is_valid_utf8(*existing)) {
      return std::unexpected(Error(ErrorKind::kEventIo, shown, "stream did not contain valid UTF-8"));
    }
    std::string_view rest = *existing;
    // Walks the ledger line by line; a last piece without a line feed counts as a line, and one
    // trailing carriage return is dropped. For "A\r\n\nB" the lines parsed are A and B, the empty
    // one between being skipped.
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view held = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (held.ends_with('\r')) held.remove_suffix(1);
      if (blank_line(held)) continue;
      auto value = base::deserialize_json_value(held);
      // A line that cannot be parsed stops the call before anything is appended, even when it
      // belongs to some other event.
      if (!value) return std::unexpected(Error(ErrorKind::kEventJson, shown, value.error().to_string()));
      if (!payment_ledger_event_matches(*value, subject)) continue;
      // Compared as values: the written text of both is the same when they are.
      auto written = base::to_compact_json(*value);
      // The whole event is compared, its creation time included. The same receipt projected again
      // with another created_at is therefore a conflict and not a second line.
      if (written && *written == line) return {};
      return std::unexpected(Error(ErrorKind::kEventConflict, shown));
    }
  } else if (existing.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error(ErrorKind::kEventIo, shown, ledger_error_text(path, existing.error())));
  } else {
    // Without an existing text no leading line feed was added, so the new file begins with the
    // event itself.
    auto created = base::create_file_atomically(directory, name, text, base::WriteSync::kNone);
    if (created) return {};
    // Another writer's ledger came into place first: this line joins it.
    if (created.error().kind != base::AtomicWriteError::Kind::kConflict || !read_again)
      return std::unexpected(Error(ErrorKind::kEventIo, shown, created.error().message()));
    // The second round is told not to try again, so the recursion goes one level deep at most. It
    // repeats the search too, because the other writer may have recorded this very event.
    return record_event(directory, name, line, subject, false);
  }
  // Reached only when the ledger was readable to its end and held no event for this projection.
  if (auto appended = append_to_ledger(directory, name, text); !appended)
    return std::unexpected(Error(ErrorKind::kEventIo, shown, ledger_error_text(path, appended.error())));
  return {};
}

// Lets lookups be chained without a test at each level: a null pointer, a value that is no object
// and an absent member all give the same shared null. A found member is returned by reference and
// lives as long as the value it came from.
const base::JsonValue& member_or_null(const base::JsonValue* value, std::string_view name) {
  static const base::JsonValue kNull;
  if (value == nullptr || !value->is_object()) return kNull;
  const base::JsonValue* found = value->find(name);
  return found ? *found : kNull;
}

}  // namespace

std::optional<PaymentLedgerProjectionError> ensure_safe_ledger_run_id(std::string_view run_id) {
  // Stricter than the rule for receipt references, as a colon is refused as well. "run_1-a"
  // passes; an empty id, "a.b" and "../x" do not.
  const bool safe = !run_id.empty() &&
                    std::ranges::all_of(run_id, [](char c) { return base::is_ascii_alnum(c) || c == '_' || c == '-'; });
  if (safe) return std::nullopt;
  return Error(ErrorKind::kRunIdUnsafe, std::string(run_id));
}

// This text is what the event's hash and size are taken from, so the order of its members counts:
// moving one gives another hash, and an event already in a ledger would then conflict with its
// repeat.
std::string payment_ledger_event_detail(const PaymentLedgerEventSubject& s) {
  base::JsonWriter w;
  w.begin_object();
  w.member("kind", kProjectedKind);
  w.member("payment_profile", kPaymentLedgerProfile);
  w.member("projection_artifact_id", s.projection_artifact_id);
  w.member("projection_artifact_path", s.projection_artifact_path);
  w.member("source_receipt_id", s.source_receipt_id);
  w.member("scenario_id", s.scenario_id);
  w.member("disposition", s.refused ? "refused" : "settled");
  w.end_object();
  // Texts only: the writer cannot fail.
  return w.text();
}

// The detail text serves only for the hash and the byte count, while the detail object is built
// afresh from the subject. The two must list the same members, so a change here belongs in
// payment_ledger_event_detail too.
base::JsonValue build_payment_ledger_event(std::string_view run_id, std::string_view created_at,
                                           const PaymentLedgerEventSubject& s, std::string_view detail) {
  base::JsonObject detail_object{
      {"kind", base::JsonValue(std::string(kProjectedKind))},
      {"payment_profile", base::JsonValue(std::string(kPaymentLedgerProfile))},
      {"projection_artifact_id", base::JsonValue(s.projection_artifact_id)},
      {"projection_artifact_path", base::JsonValue(s.projection_artifact_path)},
      {"source_receipt_id", base::JsonValue(s.source_receipt_id)},
      {"scenario_id", base::JsonValue(s.scenario_id)},
      {"disposition", base::JsonValue(s.refused ? "refused" : "settled")},
  };
  std::string artifact_id = base::sha256_prefixed_hex(s.source_receipt_id);
  // The digest's own prefix is swapped for the event's, leaving the hex digits in place. As only
  // the source receipt id is hashed, one receipt always gives the same artifact id, whatever the
  // run id or time.
  artifact_id.replace(0, base::kSha256Prefix.size(), "ax_payment_ledger_projected_");
  base::JsonObject meta{
      {"artifact_id", base::JsonValue(std::move(artifact_id))},
      {"run_id", base::JsonValue(std::string(run_id))},
      {"step_id", base::JsonValue()},
      {"producer", base::JsonValue(base::JsonObject{{"skill", base::JsonValue(std::string(kPaymentLedgerProfile))},
                                                    {"runner", base::JsonValue("graph")}})},
      {"created_at", base::JsonValue(std::string(created_at))},
      {"hash", base::JsonValue(base::sha256_prefixed_hex(detail))},
      {"size_bytes", base::JsonValue(static_cast<uint64_t>(detail.size()))},
      {"parent_artifact_id", base::JsonValue(s.projection_artifact_id)},
      {"receipt_id", base::JsonValue(s.source_receipt_id)},
      {"redacted", base::JsonValue(false)},
  };
  // The step id is null here and in the metadata: the event is about the run as a whole and not
  // about one of its steps.
  base::JsonObject data{{"kind", base::JsonValue(std::string(kProjectedKind))},
                        {"status", base::JsonValue("completed")},
                        {"step_id", base::JsonValue()},
                        {"detail", base::JsonValue(std::move(detail_object))}};
  base::JsonObject entry{{"type", base::JsonValue("run_event")},
                         {"version", base::JsonValue("1")},
                         {"data", base::JsonValue(std::move(data))},
                         {"meta", base::JsonValue(std::move(meta))}};
  return base::JsonValue(base::JsonObject{{"entry", base::JsonValue(std::move(entry))}});
}

// An event is known by its type, its kind, the source receipt and the projection's artifact id.
// Scenario, disposition and path are left out on purpose of matching: a line that differs only
// there still matches, and record_event then reports a conflict instead of adding a second line.
bool payment_ledger_event_matches(const base::JsonValue& line, const PaymentLedgerEventSubject& subject) {
  if (!line.is_object() || line.find("entry") == nullptr) return false;
  const base::JsonValue& entry = member_or_null(&line, "entry");
  const base::JsonValue& type = member_or_null(&entry, "type");
  const base::JsonValue& data = member_or_null(&entry, "data");
  const base::JsonValue& kind = member_or_null(&data, "kind");
  const base::JsonValue& detail = member_or_null(&data, "detail");
  const base::JsonValue& source = member_or_null(&detail, "source_receipt_id");
  const base::JsonValue& artifact = member_or_null(&detail, "projection_artifact_id");
  return type.is_string() && type.as_string() == "run_event" && kind.is_string() &&
         kind.as_string() == kProjectedKind && source.is_string() && source.as_string() == subject.source_receipt_id &&
         artifact.is_string() && artifact.as_string() == subject.projection_artifact_id;
}

// Success does not always mean that something was written: a graph receipt with another
// disposition than closed or blocked, or a run with no readable reservation, returns early with
// neither file touched.
LedgerResult<void> write_payment_ledger_projection(const PaymentLedgerProjectionInput& input) {
  const receipt::Receipt& graph = *input.graph_receipt;
  const receipt::ClosureDisposition disposition = graph.seal.disposition;
  if (disposition != receipt::ClosureDisposition::kClosed && disposition != receipt::ClosureDisposition::kBlocked) {
    return {};
  }
  if (std::ranges::none_of(input.steps, carries_reservation)) return {};

  auto items = collect_evidence(input.steps);
  if (!items) return std::unexpected(std::move(items.error()));
  std::set<std::string> children;
  if (graph.lineage) {
    for (const base::Reference& child : graph.lineage->children) children.insert(child.uri.str());
  }
  // Every step that gave evidence must have its receipt among the graph receipt's children.
  // Without a lineage the set is empty, so the first item is already refused.
  for (const LedgerItem& item : *items) {
    if (!children.contains(receipt_uri_of(*item.step->receipt))) {
      return std::unexpected(Error(ErrorKind::kChildReceiptUnreferenced, item.step->receipt->id.str(), graph.id.str()));
    }
  }
  auto projection = classify(graph, *items);
  if (!projection) return std::unexpected(std::move(projection.error()));
  // Must come before the file name is formed below, which cuts off the prefix without looking and
  // uses the rest as a path component.
  if (!is_receipt_ref(projection->source_receipt_id)) {
    return std::unexpected(Error(ErrorKind::kSourceReceiptNotRef, projection->source_receipt_id));
  }
  // The run id names the ledger file: an unsafe one must not leave an
  // artifact behind without its event.
  if (auto unsafe = ensure_safe_ledger_run_id(input.run_id)) return std::unexpected(std::move(*unsafe));

  const fs::path artifact_relative = fs::path("artifacts") / "payment-ledger" / kPaymentLedgerProfile;
  const fs::path artifact_dir = input.receipt_dir / artifact_relative;
  // A source receipt "zelk:receipt:r1" gives the file name "r1.json".
  const std::string artifact_name =
      fmt::format("{}.json", std::string_view(projection->source_receipt_id).substr(kReceiptUriPrefix.size()));
  const fs::path artifact_path = artifact_dir / artifact_name;
  auto artifact = render_artifact(*projection, input.scenario_id);
  if (!artifact) {
    return std::unexpected(Error(ErrorKind::kArtifactJson, base::path_text(artifact_path), artifact.error().message()));
  }
  // A stopping process begins neither the artifact nor its ledger line.
  base::pass_stop_gate();
  const fs::path ledger_dir = input.receipt_dir / "ledgers";
  // This full path serves the error text and the file name; the ledger itself is opened through
  // the directory handle.
  const fs::path ledger_path = ledger_dir / fmt::format("{}.jsonl", input.run_id);
  // Both directories are reached before either file is written: a link in
  // the place of one leaves the projection unmade, not half made.
  auto directories = open_ledger_directories(input.receipt_dir, artifact_relative, "ledgers");
  if (!directories) return std::unexpected(std::move(directories.error()));
  // Written ahead of the event, so that a ledger line is not added for an artifact that failed to
  // be created.
  if (auto written = write_artifact(directories->artifacts, artifact_name, *artifact); !written) return written;

  // The artifact id joins the profile and the full receipt reference, prefix included, and so ends
  // in ":zelk:receipt:r1" for a receipt "r1". It is one of the members by which a later run finds
  // this event again.
  const PaymentLedgerEventSubject subject{fmt::format("{}:{}", kPaymentLedgerProfile, projection->source_receipt_id),
                                          base::path_text(artifact_path), projection->source_receipt_id,
                                          input.scenario_id, projection->refused};
  auto line = base::to_compact_json(
      build_payment_ledger_event(input.run_id, input.created_at, subject, payment_ledger_event_detail(subject)));
  if (!line) return std::unexpected(Error(ErrorKind::kEventJson, base::path_text(ledger_path), line.error().message()));
  return record_event(directories->ledgers, ledger_path.filename().native(), *line, subject);
}

}  // namespace zelk::effects
