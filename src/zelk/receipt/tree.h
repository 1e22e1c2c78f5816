// Checks over a tree of receipts tied by lineage references: duplicate ids,
// receipts the walk from the root never reached, child references that do not
// resolve or carry the wrong digest, and children that do not name their
// parent. The walkers (graph sealing, store verification) combine them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/proof.h"
#include "zelk/receipt/receipt.h"

namespace zelk::receipt {

// "zelk:receipt:", the prefix of a typed receipt reference.
inline constexpr std::string_view kReceiptUriPrefix = "zelk:receipt:";

// One receipt handed to a walker, with the label its findings are placed under.
struct SuppliedReceipt {
  std::string path;
  const Receipt* receipt = nullptr;
};

// "zelk:receipt:<id>".
std::string receipt_uri(std::string_view receipt_id);

// The id a typed receipt reference names: the uri must be longer than the
// prefix and begin with it. Empty when it is not such a reference.
std::string_view receipt_id_from_uri(std::string_view uri);

// One DuplicateChildReceipt finding at "<path>.id" for every receipt whose id
// an earlier one already had.
std::vector<ReceiptFinding> find_duplicate_receipt_ids(const std::vector<SuppliedReceipt>& supplied);

// One OrphanChildReceipt finding at "<path>.id", in list order, for every
// receipt whose id is not in `reached`.
std::vector<ReceiptFinding> find_unreachable_child_receipts(const std::vector<SuppliedReceipt>& supplied,
                                                            const std::set<std::string>& reached);

// At most one ChildReceiptParentMismatch at "<path>.lineage.parent": the
// child's parent uri must be "zelk:receipt:<parent id>"; an absent parent is
// a finding only when `strict`.
std::vector<ReceiptFinding> check_lineage_parent(std::string_view path, const Receipt& parent, const Receipt& child,
                                                 bool strict);

// At most one ChildReceiptDigestMismatch at "<path>.locator" unless the
// reference's locator is exactly `digest`.
std::vector<ReceiptFinding> check_child_ref_digest(std::string_view path, const Reference& ref,
                                                   std::string_view digest);

// The fixed findings of a child reference that cannot be followed.
ReceiptFinding tree_proof_untyped_child_ref(std::string_view path);
ReceiptFinding tree_proof_unresolved_child(std::string_view path);
ReceiptFinding tree_proof_ambiguous_child(std::string_view path);
ReceiptFinding tree_proof_resolver_failed(std::string_view path);

}  // namespace zelk::receipt
