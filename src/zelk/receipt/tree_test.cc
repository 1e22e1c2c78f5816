/*
 * Runs ReceiptTreeWalk over small in-memory receipt chains and compares the exact findings in both
 * walk styles. The chain helper builds receipts that break no rule, and each test then adds one
 * defect, such as an overlong chain, too many children or a link back. The first receipt is the
 * root, and the others are supplied under "runtime_receipts[i]" labels, which the expected paths
 * refer to.
 */
#include "zelk/receipt/tree.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zelk/receipt/seal.h"
#include "zelk/receipt/store_testing.h"

namespace zelk::receipt {
namespace {

// Unsealed receipts "r0".."r<n-1>" chained by child and parent references
// that carry the right digests, so only the walk's own rules can object.
std::vector<Receipt> chain(size_t n) {
  std::vector<Receipt> receipts;
  for (size_t i = 0; i < n; ++i) {
    Receipt r = build_unsigned_receipt(testing::step_skeleton("run", fmt::format("s{}", i)));
    r.id = NonEmptyString::of(fmt::format("r{}", i));
    // An empty lineage is set here so that the linking loop can write through `lineage->` on both
    // neighbours.
    r.lineage = Lineage{};
    receipts.push_back(std::move(r));
  }
  // Linking needs a second pass because a child reference carries the next receipt's id and
  // digest. The last receipt gets no child, and a chain of one gets no links.
  for (size_t i = 0; i + 1 < n; ++i) {
    Reference child{base::ReferenceKind::kReceipt, NonEmptyString::of(receipt_uri(receipts[i + 1].id.str()))};
    child.locator = receipts[i + 1].digest;
    receipts[i].lineage->children.push_back(child);
    receipts[i + 1].lineage->parent =
        Reference{base::ReferenceKind::kReceipt, NonEmptyString::of(receipt_uri(receipts[i].id.str()))};
  }
  return receipts;
}

std::vector<SuppliedReceipt> supplied_after_root(const std::vector<Receipt>& receipts) {
  std::vector<SuppliedReceipt> supplied;
  // Labels are shifted by one: r1 becomes "runtime_receipts[0]". The nodes view `receipts`, which
  // must outlive the returned list.
  for (size_t i = 1; i < receipts.size(); ++i) supplied.push_back({fmt::format("runtime_receipts[{}]", i - 1), receipts[i]});
  return supplied;
}

std::vector<ReceiptFinding> walk(const std::vector<Receipt>& receipts, TreeWalkStyle style) {
  // Needs a name of its own, since the walk keeps a reference to the list.
  auto supplied = supplied_after_root(receipts);
  ReceiptTreeWalk walk(supplied, style);
  std::vector<ReceiptFinding> out;
  walk.walk(receipts[0], out);
  return out;
}

TEST(ReceiptTreeWalk, SealingAndStoreVerificationKeepTheirOwnLimitTexts) {
  // 66 receipts, r0 to r65: r64 sits at depth 64 and is walked, and its reference to r65 is the
  // one refused. r64 has label index 63.
  auto deep = chain(kReceiptTreeMaxDepth + 2);
  struct Case {
    TreeWalkStyle style;
    const char* depth;
    const char* breadth;
    size_t unresolved;
  };
  const Case cases[] = {
      {TreeWalkStyle::kSealing, "child receipt refs exceed configured depth limit",
       "child receipt refs exceed configured breadth limit", kReceiptTreeMaxBreadth + 1},
      {TreeWalkStyle::kStoreVerification, "child receipt refs exceeded configured depth limit",
       "child receipt refs exceeded configured breadth limit", kReceiptTreeMaxBreadth},
  };
  for (const auto& c : cases) {
    auto findings = walk(deep, c.style);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].code, ReceiptFindingCode::kChildReceiptDepthLimit);
    EXPECT_EQ(findings[0].path, "runtime_receipts[63].lineage.children[0]");
    EXPECT_EQ(findings[0].message, c.depth);

    auto wide = chain(1);
    // The `<=` adds 1025 references, one over the limit. Sealing looks up all of them and store
    // verification 1024, each giving a missing finding after the single breadth finding.
    for (size_t i = 0; i <= kReceiptTreeMaxBreadth; ++i)
      wide[0].lineage->children.push_back(
          Reference{base::ReferenceKind::kReceipt, NonEmptyString::of(fmt::format("zelk:receipt:missing{}", i))});
    findings = walk(wide, c.style);
    ASSERT_EQ(findings.size(), c.unresolved + 1);
    EXPECT_EQ(findings[0].code, ReceiptFindingCode::kChildReceiptBreadthLimit);
    EXPECT_EQ(findings[0].path, "lineage.children");
    EXPECT_EQ(findings[0].message, c.breadth);
    EXPECT_EQ(findings.back().code, ReceiptFindingCode::kChildReceiptMissing);
  }
}

TEST(ReceiptTreeWalk, CyclesEndAtTheAncestorAndEveryReceiptIsReached) {
  auto receipts = chain(3);
  // Makes the path r0, r1, r2, r1. The ancestor test returns before any further check, so one
  // finding is expected, at r2's first child.
  Reference back{base::ReferenceKind::kReceipt, NonEmptyString::of(receipt_uri("r1"))};
  back.locator = receipts[1].digest;
  receipts[2].lineage->children.push_back(back);
  for (auto style : {TreeWalkStyle::kSealing, TreeWalkStyle::kStoreVerification}) {
    auto supplied = supplied_after_root(receipts);
    ReceiptTreeWalk walk(supplied, style);
    std::vector<ReceiptFinding> findings;
    walk.walk(receipts[0], findings);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].code, ReceiptFindingCode::kChildReceiptCycle);
    EXPECT_EQ(findings[0].path, "runtime_receipts[1].lineage.children[0]");
    EXPECT_EQ(findings[0].message, "child receipt refs must not point to an ancestor");
    // The root r0 is absent because only receipts entered through a child reference are recorded.
    EXPECT_EQ(walk.walked(), (std::set<std::string, std::less<>>{"r1", "r2"}));
  }
}

}  // namespace
}  // namespace zelk::receipt
