// Checks over a tree of receipts tied by lineage references: duplicate ids,
// receipts the walk from the root never reached, child references that do not
// resolve or carry the wrong digest, and children that do not name their
// parent, and the one walk from a root that combines them for graph sealing
// and store verification.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/receipt/proof.h"
#include "zelk/receipt/receipt.h"

namespace zelk::receipt {

// "zelk:receipt:", the prefix of a typed receipt reference.
inline constexpr std::string_view kReceiptUriPrefix = "zelk:receipt:";

// A lineage reference as the tree checks read it, viewed in storage that
// outlives it.
struct ReceiptTreeRef {
  ReceiptTreeRef(base::ReferenceKind type, std::string_view uri, std::optional<std::string_view> locator)
      : type(type), uri(uri), locator(locator) {}
  ReceiptTreeRef(const Reference& ref)  // NOLINT(google-explicit-constructor)
      : type(ref.type), uri(ref.uri.view()), locator(ref.locator ? std::optional(ref.locator->view()) : std::nullopt) {}

  base::ReferenceKind type;
  std::string_view uri;
  std::optional<std::string_view> locator;
};

// What the tree checks read of a receipt: its id, digest, parent reference
// and child references, viewed in a receipt, or in a record that keeps just
// these, that outlives the node.
class ReceiptTreeNode {
 public:
  ReceiptTreeNode(std::string_view id, std::string_view digest, std::optional<ReceiptTreeRef> parent,
                  std::span<const ReceiptTreeRef> children)
      : id(id), digest(digest), parent(parent), children_(children) {}
  // A receipt is a node of its tree.
  ReceiptTreeNode(const Receipt& receipt);  // NOLINT(google-explicit-constructor)

  size_t child_count() const;
  ReceiptTreeRef child(size_t n) const;

  std::string_view id;
  std::string_view digest;
  std::optional<ReceiptTreeRef> parent;  // none when the receipt has no lineage or no parent

 private:
  std::variant<std::span<const Reference>, std::span<const ReceiptTreeRef>> children_;
};

// One receipt handed to a walker, with the label its findings are placed under.
struct SuppliedReceipt {
  std::string path;
  ReceiptTreeNode receipt;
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
                                                            const std::set<std::string, std::less<>>& reached);

// At most one ChildReceiptParentMismatch at "<path>.lineage.parent": the
// child's parent uri must be "zelk:receipt:<parent id>"; an absent parent is
// a finding only when `strict`.
std::vector<ReceiptFinding> check_lineage_parent(std::string_view path, const ReceiptTreeNode& parent,
                                                 const ReceiptTreeNode& child,
                                                 bool strict);

// At most one ChildReceiptDigestMismatch at "<path>.locator" unless the
// reference's locator is exactly `digest`.
std::vector<ReceiptFinding> check_child_ref_digest(std::string_view path, const ReceiptTreeRef& ref,
                                                   std::string_view digest);

// The fixed findings of a child reference that cannot be followed.
ReceiptFinding tree_proof_untyped_child_ref(std::string_view path);
ReceiptFinding tree_proof_unresolved_child(std::string_view path);
ReceiptFinding tree_proof_ambiguous_child(std::string_view path);
ReceiptFinding tree_proof_resolver_failed(std::string_view path);

// Sealing a graph and verifying a store walk trees alike but word and bound
// them differently: sealing reports cycles on entry and limits as "exceed",
// walking every child; store verification reports limits as "exceeded" and
// walks only the first 1024 children of a receipt.
enum class TreeWalkStyle { kSealing, kStoreVerification };

inline constexpr size_t kReceiptTreeMaxDepth = 64;
inline constexpr size_t kReceiptTreeMaxBreadth = 1024;

// The walk of one tree from its root over the supplied receipts: every
// receipt is expanded once, cycles end at the ancestor set and the limits
// bound the work. Findings of the root are placed under the empty path.
class ReceiptTreeWalk {
 public:
  ReceiptTreeWalk(const std::vector<SuppliedReceipt>& supplied, TreeWalkStyle style);

  void walk(const ReceiptTreeNode& root, std::vector<ReceiptFinding>& out) { walk_receipt(root, "", 0, out); }
  // The ids of the supplied receipts the walk reached and expanded.
  const std::set<std::string, std::less<>>& walked() const { return walked_; }

 private:
  void walk_receipt(const ReceiptTreeNode& receipt, const std::string& path, size_t depth,
                    std::vector<ReceiptFinding>& out);
  void walk_child(const ReceiptTreeNode& parent, const ReceiptTreeRef& ref, size_t n, const std::string& path, size_t depth,
                  std::vector<ReceiptFinding>& out);

  const std::vector<SuppliedReceipt>& supplied_;
  TreeWalkStyle style_;
  std::map<std::string, std::vector<size_t>, std::less<>> positions_;
  std::set<std::string, std::less<>> ancestors_;
  std::set<std::string, std::less<>> walked_;
};

}  // namespace zelk::receipt
