/*
 * Checks that receipts supplied as a flat list form a proper tree under a root, collecting broken
 * rules as findings rather than stopping at the first. ReceiptTreeWalk indexes the list by id,
 * then walk_receipt and walk_child call each other down the child references, appending to one
 * findings vector. The ancestor set holds the ids on the current path and catches cycles, while
 * the walked set keeps a receipt with several references from being expanded twice. Nodes and
 * references are views, so the receipts and the supplied list must outlive the walk. The duplicate
 * and unreachable checks scan the same kind of list without walking it.
 */
#include "zelk/receipt/tree.h"

#include <fmt/format.h>

namespace zelk::receipt {

// Copies no text: id, digest, parent and children view `receipt`, which must stay alive and
// unchanged while the node is used. The children start as an empty span, so a receipt without
// lineage counts zero children.
ReceiptTreeNode::ReceiptTreeNode(const Receipt& receipt)
    : id(receipt.id.view()), digest(receipt.digest.view()), children_(std::span<const Reference>()) {
  if (!receipt.lineage) return;
  if (receipt.lineage->parent) parent = *receipt.lineage->parent;
  children_ = std::span<const Reference>(receipt.lineage->children);
}

size_t ReceiptTreeNode::child_count() const {
  return std::visit([](auto refs) { return refs.size(); }, children_);
}

// Both storage forms come out as a ReceiptTreeRef, so callers need not know which one the node
// holds. There is no range check: `n` must be below child_count().
ReceiptTreeRef ReceiptTreeNode::child(size_t n) const {
  return std::visit([n](auto refs) { return ReceiptTreeRef(refs[n]); }, children_);
}

std::string receipt_uri(std::string_view receipt_id) { return fmt::format("{}{}", kReceiptUriPrefix, receipt_id); }

std::string_view receipt_id_from_uri(std::string_view uri) {
  // The prefix is 13 characters long, so "zelk:receipt:r1" gives "r1", while the bare prefix is
  // refused by the `<=`. The result points into `uri`.
  if (uri.size() <= kReceiptUriPrefix.size() || !uri.starts_with(kReceiptUriPrefix)) return {};
  return uri.substr(kReceiptUriPrefix.size());
}

std::vector<ReceiptFinding> find_duplicate_receipt_ids(const std::vector<SuppliedReceipt>& supplied) {
  std::vector<ReceiptFinding> out;
  // The views borrow ids from `supplied`, which outlives the set. Three receipts with one id give
  // two findings, because the first occurrence is the one that inserts.
  std::set<std::string_view> seen;
  for (const auto& s : supplied) {
    if (!seen.insert(s.receipt.id).second)
      out.push_back({ReceiptFindingCode::kDuplicateChildReceipt, join_receipt_path(s.path, "id"),
                     "child receipt ids must be unique"});
  }
  return out;
}

std::vector<ReceiptFinding> find_unreachable_child_receipts(const std::vector<SuppliedReceipt>& supplied,
                                                            const std::set<std::string, std::less<>>& reached) {
  std::vector<ReceiptFinding> out;
  for (const auto& s : supplied) {
    if (!reached.contains(s.receipt.id))
      out.push_back({ReceiptFindingCode::kOrphanChildReceipt, join_receipt_path(s.path, "id"),
                     "supplied child receipts must be reachable from the root receipt"});
  }
  return out;
}

std::vector<ReceiptFinding> check_lineage_parent(std::string_view path, const ReceiptTreeNode& parent,
                                                 const ReceiptTreeNode& child,
                                                 bool strict) {
  const std::optional<ReceiptTreeRef>& ref = child.parent;
  if (!ref) {
    if (!strict) return {};
    return {{ReceiptFindingCode::kChildReceiptParentMismatch, join_receipt_path(path, "lineage.parent"),
             "strict tree verification requires child lineage parent refs"}};
  }
  if (ref->uri == receipt_uri(parent.id)) return {};
  return {{ReceiptFindingCode::kChildReceiptParentMismatch, join_receipt_path(path, "lineage.parent"),
           "child lineage parent ref must match the parent receipt"}};
}

std::vector<ReceiptFinding> check_child_ref_digest(std::string_view path, const ReceiptTreeRef& ref,
                                                   std::string_view digest) {
  // A reference without a locator counts as a mismatch too.
  if (ref.locator && *ref.locator == digest) return {};
  return {{ReceiptFindingCode::kChildReceiptDigestMismatch, join_receipt_path(path, "locator"),
           "strict tree proof requires child receipt refs to carry the exact child receipt digest"}};
}

// walk_child reports this both for a reference of another kind and for a receipt reference whose
// uri yields no id.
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

ReceiptTreeWalk::ReceiptTreeWalk(const std::vector<SuppliedReceipt>& supplied, TreeWalkStyle style)
    : supplied_(supplied), style_(style) {
  // Each index of a repeated id is kept, so walk_child can tell an ambiguous reference from a
  // resolved one. The indexes point into the caller's vector, which must not change during the
  // walk.
  for (size_t i = 0; i < supplied.size(); ++i) {
    auto at = positions_.find(supplied[i].receipt.id);
    if (at == positions_.end()) at = positions_.emplace(std::string(supplied[i].receipt.id), std::vector<size_t>{}).first;
    at->second.push_back(i);
  }
}

void ReceiptTreeWalk::walk_receipt(const ReceiptTreeNode& receipt, const std::string& path, size_t depth,
                                   std::vector<ReceiptFinding>& out) {
  const bool sealing = style_ == TreeWalkStyle::kSealing;
  // A std::set iterator survives the inserts and erases made deeper in the recursion, so
  // `ancestor` still names this receipt's entry at the final erase.
  const auto [ancestor, entered] = ancestors_.emplace(receipt.id);
  if (!entered && sealing) {
    out.push_back({ReceiptFindingCode::kChildReceiptCycle, join_receipt_path(path, "id"),
                   "child receipt refs must not form cycles"});
    return;
  }
  const size_t children = receipt.child_count();
  size_t walked = children;
  // Exactly 1024 children pass. With 1025, both styles add one finding, then sealing follows all
  // 1025 and store verification stops after index 1023.
  if (children > kReceiptTreeMaxBreadth) {
    out.push_back({ReceiptFindingCode::kChildReceiptBreadthLimit, join_receipt_path(path, "lineage.children"),
                   sealing ? "child receipt refs exceed configured breadth limit"
                           : "child receipt refs exceeded configured breadth limit"});
    if (!sealing) walked = kReceiptTreeMaxBreadth;
  }
  for (size_t n = 0; n < walked; ++n) walk_child(receipt, receipt.child(n), n, path, depth, out);
  // Without this, a receipt shared by two branches would look like a cycle at its second
  // reference.
  ancestors_.erase(ancestor);
}

void ReceiptTreeWalk::walk_child(const ReceiptTreeNode& parent, const ReceiptTreeRef& ref, size_t n, const std::string& path,
                                 size_t depth, std::vector<ReceiptFinding>& out) {
  std::string q = join_receipt_path(path, fmt::format("lineage.children[{}]", n));
  if (ref.type != base::ReferenceKind::kReceipt) {
    out.push_back(tree_proof_untyped_child_ref(q));
    return;
  }
  // The root is at depth 0, so a receipt at depth 64 is still walked, but its children would be at
  // 65 and stop here. This also bounds the recursion.
  if (depth + 1 > kReceiptTreeMaxDepth) {
    out.push_back({ReceiptFindingCode::kChildReceiptDepthLimit, q,
                   style_ == TreeWalkStyle::kSealing ? "child receipt refs exceed configured depth limit"
                                                     : "child receipt refs exceeded configured depth limit"});
    return;
  }
  std::string_view child_id = receipt_id_from_uri(ref.uri);
  if (child_id.empty()) {
    out.push_back(tree_proof_untyped_child_ref(q));
    return;
  }
  auto found = positions_.find(child_id);
  if (found == positions_.end()) {
    out.push_back(tree_proof_unresolved_child(q));
    return;
  }
  if (found->second.size() > 1) {
    out.push_back(tree_proof_ambiguous_child(q));
    return;
  }
  const SuppliedReceipt& child = supplied_[found->second.front()];
  // An ancestor is not in `walked_` until its own walk has returned, so the walked test below
  // could not end a loop.
  if (ancestors_.contains(child.receipt.id)) {
    out.push_back({ReceiptFindingCode::kChildReceiptCycle, q, "child receipt refs must not point to an ancestor"});
    return;
  }
  // Runs before the walked test so that a second reference to an already expanded child still has
  // its locator checked. The parent check and the expansion happen at the first reference only.
  for (auto& f : check_child_ref_digest(q, ref, child.receipt.digest)) out.push_back(std::move(f));
  if (walked_.contains(child.receipt.id)) return;
  for (auto& f : check_lineage_parent(q, parent, child.receipt, true)) out.push_back(std::move(f));
  // Findings below the child are placed under its own supplied label, not under the reference path
  // `q`.
  walk_receipt(child.receipt, child.path, depth + 1, out);
  walked_.emplace(child.receipt.id);
}

}  // namespace zelk::receipt
