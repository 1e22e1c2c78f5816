// The payment-ledger projection: the payment evidence of one finished graph
// run, checked against itself and the sealed graph receipt, becomes a
// projection artifact (one file per graph receipt, under
// artifacts/payment-ledger/orl-tide) and one "payment_ledger_projected" event
// line in the run's ledger file. Projecting the same receipt again changes
// nothing; a projection with other contents is refused, never overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/effects/payment_ledger_packets.h"
#include "zelk/receipt/receipt.h"

namespace zelk::effects {

inline constexpr std::string_view kPaymentLedgerProfile = "orl-tide";

// One executed step of the run, as the projection reads it (all borrowed).
struct PaymentLedgerStep {
  std::string_view step_id;
  const base::JsonObject* outputs = nullptr;
  std::string_view stdout_text;
  const base::JsonObject* metadata = nullptr;  // where the supervisor proof lives
  const receipt::Receipt* receipt = nullptr;   // the step's sealed receipt
};

struct PaymentLedgerProjectionInput {
  std::filesystem::path receipt_dir;
  std::string run_id;  // names the ledger file
  std::string created_at;
  const receipt::Receipt* graph_receipt = nullptr;
  std::vector<PaymentLedgerStep> steps;  // in run order
  std::string scenario_id;
};

// What the ledger event of one projection names.
struct PaymentLedgerEventSubject {
  std::string projection_artifact_id;    // "orl-tide:" + source receipt id
  std::string projection_artifact_path;  // as text
  std::string source_receipt_id;         // "zelk:receipt:" + graph receipt id
  std::string scenario_id;
  bool refused = false;
};

// The run id names a file: non-empty ASCII letters, digits, "_" and "-" only.
std::optional<PaymentLedgerProjectionError> ensure_safe_ledger_run_id(std::string_view run_id);

// The compact detail text whose digest and length the event records, members
// in declaration order (`kind` first).
std::string payment_ledger_event_detail(const PaymentLedgerEventSubject& subject);

// The event line as a value: {"entry": {type, version, data, meta}}.
base::JsonValue build_payment_ledger_event(std::string_view run_id, std::string_view created_at,
                                           const PaymentLedgerEventSubject& subject, std::string_view detail);

// Whether a parsed ledger line is the event of this projection (same source
// receipt and artifact id).
bool payment_ledger_event_matches(const base::JsonValue& line, const PaymentLedgerEventSubject& subject);

// Projects the run: nothing for a graph receipt that is neither closed nor
// blocked or for a run without a reservation packet; otherwise the checks
// (a settlement's rail proof on the graph receipt or else on the receipt of
// the step that settled, its supervisor proof tied to that same receipt),
// the artifact and the event line, stopping at the first failure. The run id
// is checked before anything is written, and the artifact is created whole
// (temporary file and rename) or found identical.
LedgerResult<void> write_payment_ledger_projection(const PaymentLedgerProjectionInput& input);

}  // namespace zelk::effects
