/*
 * Closes a graph run with one sealed receipt that refers to the receipts of its steps. Parent and
 * children refer to each other, so the parent reference is taken from a childless skeleton; the
 * children are sealed with it, and the final graph receipt is built from their ids and digests and
 * then sealed. The finished set is verified together, and any finding makes the call fail. Step
 * receipts are changed in place, and stay changed when a later stage fails.
 */
#include "zelk/receipt/graph_receipt.h"

#include <map>

#include <fmt/format.h>

#include "zelk/receipt/proof.h"
#include "zelk/receipt/tree.h"

namespace zelk::receipt {
namespace {

Reference receipt_ref(std::string_view receipt_id) {
  return Reference{base::ReferenceKind::kReceipt, NonEmptyString::of(receipt_uri(receipt_id))};
}

}  // namespace

// For run r1 the id given here is hrn_rcpt_r1. The creation time and both times in the seal are
// the same closed_at.
Receipt build_graph_receipt_skeleton(std::string_view run_id, std::vector<Reference> children,
                                     std::vector<FanoutReceiptSyncPoint> sync, std::string_view closed_at,
                                     const GraphClosure& outcome) {
  return build_unsigned_receipt(ReceiptSkeletonInput{
      .id = fmt::format("hrn_rcpt_{}", run_id),
      .subject_kind = "graph",
      .run_id = std::string(run_id),
      .step_id = "graph",
      .created_at = std::string(closed_at),
      .seal = Seal{outcome.disposition, NonEmptyString::of(outcome.reason_code), NonEmptyString::of(outcome.summary),
                   DateTimeString::of(std::string(closed_at)), DateTimeString::of(std::string(closed_at)), {}},
      .children = std::move(children),
      .sync = std::move(sync),
  });
}

std::expected<Receipt, SealError> seal_graph_receipt(GraphSealInput input, const ReceiptSigningContext& context) {
  // input.sync is copied here because the second skeleton below still needs it and moves it away.
  Receipt first = build_graph_receipt_skeleton(input.run_id, {}, input.sync, input.closed_at, input.outcome);
  if (auto issued = apply_receipt_issuer(first, context); !issued) return std::unexpected(issued.error());
  const Reference parent = receipt_ref(first.id.str());

  // Retried attempts replace earlier ones: keep the last step run of each step id.
  std::map<std::string_view, size_t> last;
  // For step ids a, b, a the map ends as a:2, b:1, so runs 1 and 2 are selected, in run order.
  // Receipts of replaced attempts are not touched.
  for (size_t i = 0; i < input.steps.size(); ++i) last[input.steps[i].step_id] = i;
  std::vector<size_t> selected;
  for (size_t i = 0; i < input.steps.size(); ++i)
    if (last[input.steps[i].step_id] == i) selected.push_back(i);

  std::vector<Reference> children;
  for (size_t index : selected) {
    Receipt& child = *input.steps[index].receipt;
    // An existing lineage keeps its other fields. The parent must be set before sealing, because
    // the body digest covers lineage.
    if (!child.lineage) child.lineage = Lineage{};
    child.lineage->parent = parent;
    if (auto sealed = seal_receipt(child, context); !sealed) return std::unexpected(sealed.error());
    // The callback is optional. It gets the index into input.steps, not the position among the
    // selected runs, and sees the child already sealed.
    if (input.refresh_proofs) {
      if (auto refreshed = input.refresh_proofs(index, child); !refreshed)
        return std::unexpected(SealError{refreshed.error()});
    }
  }
  // A second loop, so that ids and digests are read after the children are sealed and the
  // callbacks have run.
  for (size_t index : selected) {
    const Receipt& child = *input.steps[index].receipt;
    Reference ref = receipt_ref(child.id.str());
    ref.locator = child.digest;
    children.push_back(std::move(ref));
  }

  Receipt graph =
      build_graph_receipt_skeleton(input.run_id, std::move(children), std::move(input.sync), input.closed_at,
                                   input.outcome);
  if (auto sealed = seal_receipt(graph, context); !sealed) return std::unexpected(sealed.error());

  std::vector<SuppliedReceipt> supplied;
  // Labels count the selected runs: with runs 1 and 2 selected, run 1 is runtime_receipts[0].
  for (size_t k = 0; k < selected.size(); ++k)
    supplied.push_back({fmt::format("runtime_receipts[{}]", k), *input.steps[selected[k]].receipt});

  StrictProofOptions options{&context};
  std::vector<ReceiptFinding> findings = verify_receipt_strict(graph, options);
  for (auto& f : find_duplicate_receipt_ids(supplied)) findings.push_back(std::move(f));
  for (size_t k = 0; k < selected.size(); ++k) {
    const SuppliedReceipt& s = supplied[k];
    for (auto& f : verify_receipt_strict(*input.steps[selected[k]].receipt, options)) {
      // Prefixes the child's label, so that a finding tells which receipt it belongs to.
      f.path = fmt::format("{}.{}", s.path, f.path);
      findings.push_back(std::move(f));
    }
  }
  ReceiptTreeWalk walk(supplied, TreeWalkStyle::kSealing);
  // Must come before the unreachable check, which uses the set of receipts this walk has visited.
  walk.walk(graph, findings);
  for (auto& f : find_unreachable_child_receipts(supplied, walk.walked())) findings.push_back(std::move(f));

  if (!findings.empty()) return std::unexpected(SealError{findings_debug_text(findings)});
  return graph;
}

}  // namespace zelk::receipt
