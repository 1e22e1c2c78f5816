// The graph receipt of a graph run: its id fixed first, the kept step receipts
// re-sealed with a lineage parent reference to it, then the graph receipt
// sealed with child references carrying each child's digest, and the whole
// tree proved before it is handed out.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/receipt.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/signing.h"

namespace zelk::receipt {

struct GraphClosure {
  std::string reason_code;
  std::string summary;
  ClosureDisposition disposition = ClosureDisposition::kClosed;
};

// One executed step of the run: its step id and its sealed receipt, which
// sealing changes in place.
struct GraphStepReceipt {
  std::string step_id;
  Receipt* receipt = nullptr;
};

// Called after each kept step receipt is re-sealed, with the step's index in
// the input list; the caller lets every effect family refresh its proofs and
// answers the first family error's text.
using GraphProofRefresh = std::function<std::expected<void, std::string>(size_t step_index, const Receipt& receipt)>;

struct GraphSealInput {
  std::string run_id;
  std::vector<GraphStepReceipt> steps;  // in run order; retried steps repeat their step id
  std::vector<FanoutReceiptSyncPoint> sync;
  std::string closed_at;  // RFC 3339
  GraphClosure outcome;
  GraphProofRefresh refresh_proofs;  // may be empty
};

// The unsigned graph receipt (subject "graph", step id "graph") with the given children.
Receipt build_graph_receipt_skeleton(std::string_view run_id, std::vector<Reference> children,
                                     std::vector<FanoutReceiptSyncPoint> sync, std::string_view closed_at,
                                     const GraphClosure& outcome);

// Seals the graph receipt over the last receipt of every step id. Fails on
// the first sealing or proof-refresh error, or with the debug listing of
// every finding of the tree proof.
std::expected<Receipt, SealError> seal_graph_receipt(GraphSealInput input, const ReceiptSigningContext& context);

}  // namespace zelk::receipt
