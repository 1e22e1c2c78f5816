#include "zelk/receipt/tree.h"

#include <fmt/format.h>

namespace zelk::receipt {

std::string receipt_uri(std::string_view receipt_id) { return fmt::format("{}{}", kReceiptUriPrefix, receipt_id); }

std::string_view receipt_id_from_uri(std::string_view uri) {
  if (uri.size() <= kReceiptUriPrefix.size() || !uri.starts_with(kReceiptUriPrefix)) return {};
  return uri.substr(kReceiptUriPrefix.size());
}

std::vector<ReceiptFinding> find_duplicate_receipt_ids(const std::vector<SuppliedReceipt>& supplied) {
  std::vector<ReceiptFinding> out;
  std::set<std::string_view> seen;
  for (const auto& s : supplied) {
    if (!seen.insert(s.receipt->id.str()).second)
      out.push_back({ReceiptFindingCode::kDuplicateChildReceipt, join_receipt_path(s.path, "id"),
                     "child receipt ids must be unique"});
  }
  return out;
}

std::vector<ReceiptFinding> find_unreachable_child_receipts(const std::vector<SuppliedReceipt>& supplied,
                                                            const std::set<std::string>& reached) {
  std::vector<ReceiptFinding> out;
  for (const auto& s : supplied) {
    if (!reached.contains(s.receipt->id.str()))
      out.push_back({ReceiptFindingCode::kOrphanChildReceipt, join_receipt_path(s.path, "id"),
                     "supplied child receipts must be reachable from the root receipt"});
  }
  return out;
}

std::vector<ReceiptFinding> check_lineage_parent(std::string_view path, const Receipt& parent, const Receipt& child,
                                                 bool strict) {
  const Reference* ref = child.lineage && child.lineage->parent ? &*child.lineage->parent : nullptr;
  if (ref == nullptr) {
    if (!strict) return {};
    return {{ReceiptFindingCode::kChildReceiptParentMismatch, join_receipt_path(path, "lineage.parent"),
             "strict tree verification requires child lineage parent refs"}};
  }
  if (ref->uri.str() == receipt_uri(parent.id.str())) return {};
  return {{ReceiptFindingCode::kChildReceiptParentMismatch, join_receipt_path(path, "lineage.parent"),
           "child lineage parent ref must match the parent receipt"}};
}

std::vector<ReceiptFinding> check_child_ref_digest(std::string_view path, const Reference& ref,
                                                   std::string_view digest) {
  if (ref.locator && ref.locator->str() == digest) return {};
  return {{ReceiptFindingCode::kChildReceiptDigestMismatch, join_receipt_path(path, "locator"),
           "strict tree proof requires child receipt refs to carry the exact child receipt digest"}};
}

ReceiptFinding tree_proof_untyped_child_ref(std::string_view path) {
  return {ReceiptFindingCode::kChildReceiptRefMalformed, std::string(path),
          "child receipt ref must be a typed zelk receipt URI"};
}

ReceiptFinding tree_proof_unresolved_child(std::string_view path) {
  return {ReceiptFindingCode::kChildReceiptMissing, std::string(path),
          "child receipt ref must resolve to a supplied child receipt"};
}

ReceiptFinding tree_proof_ambiguous_child(std::string_view path) {
  return {ReceiptFindingCode::kChildReceiptAmbiguous, std::string(path),
          "child receipt ref resolved to multiple supplied receipts"};
}

ReceiptFinding tree_proof_resolver_failed(std::string_view path) {
  return {ReceiptFindingCode::kChildReceiptResolverError, std::string(path),
          "child receipt ref resolver failed before proof verification"};
}

}  // namespace zelk::receipt
