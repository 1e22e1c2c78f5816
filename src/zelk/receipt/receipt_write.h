// Writing receipts: the compact text of the store file (members in declaration
// order, no white space, no final newline), the same members into an open
// JsonWriter (the pretty form inside graph checkpoints), and the JsonValue
// form of run results. One writer per record serves every form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt.h"

namespace zelk::receipt {

// The compact text. Fails only on a non-finite float in `metadata`, a gate,
// a condition's `parameters` or `max_cost_units`, and then yields no text.
// The text is allocated once, at its final size.
base::WriteResult<std::string> write_receipt_json(const Receipt& receipt);

// Appends the receipt as the next value of `writer` (compact or pretty); the
// writer records a non-finite float and its finish() then fails.
void write_receipt(base::JsonWriter& writer, const Receipt& receipt);

// Appends a list of sync points as the next value of `writer` (a lineage's
// `sync`, and a graph checkpoint's own sync points).
void write_fanout_sync_points(base::JsonWriter& writer, const std::vector<FanoutReceiptSyncPoint>& points);

// The receipt as a JsonValue object: every object's members in key order,
// the same values as the compact text.
base::WriteResult<JsonValue> receipt_to_json_value(const Receipt& receipt);

// The members of a receipt printed as a JSON value tree (the harness command's
// output), each inserted into the receipt object under construction under its
// own name. They write exactly what the compact text holds for the member, so
// a receipt printed member by member equals receipt_to_json_value. Those that
// can fail do so only on a non-finite number in `max_cost_units` or inside a
// free object, and then insert nothing.
void subject_to_json(JsonObject& receipt, const Subject& subject);
base::WriteResult<void> receipt_authority_to_json(JsonObject& receipt, const ReceiptAuthority& authority);
void decision_to_json(JsonObject& receipt, const std::vector<Decision>& decisions);
void receipt_act_to_json(JsonObject& receipt, const std::vector<ReceiptAct>& acts);
void seal_to_json(JsonObject& receipt, const Seal& seal);
// Inserts null for no lineage.
base::WriteResult<void> lineage_to_json(JsonObject& receipt, const std::optional<Lineage>& lineage);

// "failed to serialize receipt: <the writer's message>", the refusal of a
// receipt that cannot be printed as JSON.
std::string receipt_serialization_failure(const base::WriteError& error);

}  // namespace zelk::receipt
