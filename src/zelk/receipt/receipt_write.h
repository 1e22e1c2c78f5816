// Writing receipts: the compact text of the store file (members in declaration
// order, no white space, no final newline), the same members into an open
// JsonWriter (the pretty form inside graph checkpoints), and the JsonValue
// form of run results. One writer per record serves every form.
#pragma once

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

}  // namespace zelk::receipt
