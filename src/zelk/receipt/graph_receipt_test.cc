/*
 * Seals small graphs of step receipts and checks what happens to the receipts, the links and the
 * id, and how errors come back. Each test owns its step receipts in a vector, and graph_input
 * hands seal_graph_receipt raw pointers into it, so sealing shows up as changes to the vector's
 * elements. Copies taken beforehand tell which receipts were left alone.
 */
#include "zelk/receipt/graph_receipt.h"

#include <gtest/gtest.h>

#include "zelk/receipt/store_testing.h"
#include "zelk/receipt/tree.h"

namespace zelk::receipt {
namespace {

using testing::sealed_step;

GraphSealInput graph_input(std::vector<Receipt>& receipts, std::vector<std::string> step_ids) {
  GraphSealInput in{.run_id = "run1", .closed_at = "2024-05-01T11:00:00.000Z",
                    .outcome = {"graph_closed", "graph completed", ClosureDisposition::kClosed}};
  // The input borrows the elements, so the vector must neither grow nor go away before sealing
  // ends. step_ids needs at least as many entries as receipts, since both are read at the same
  // index.
  for (size_t i = 0; i < receipts.size(); ++i) in.steps.push_back({step_ids[i], &receipts[i]});
  return in;
}

TEST(GraphReceipt, ReSealsKeptChildrenUnderTheGraphAndProvesTheTree) {
  auto signer = testing::test_signer();
  auto context = signer.context();
  std::vector<Receipt> receipts = {sealed_step(context, "a"), sealed_step(context, "b"),
                                   sealed_step(context, "a-retry")};
  const Receipt first_attempt = receipts[0];
  std::vector<std::string> ids;
  for (const auto& r : receipts) ids.push_back(r.id.str());
  std::vector<size_t> refreshed;
  // Step id "a" stands at index 0 and again at index 2. The last receipt of a step id wins, so
  // indexes 1 and 2 are kept and refreshed, and receipt 0 must stay equal to its copy.
  GraphSealInput in = graph_input(receipts, {"a", "b", "a"});
  in.refresh_proofs = [&](size_t index, const Receipt&) -> std::expected<void, std::string> {
    refreshed.push_back(index);
    return {};
  };
  auto graph = seal_graph_receipt(std::move(in), context);
  ASSERT_TRUE(graph) << graph.error().message();

  EXPECT_EQ(receipts[0], first_attempt);  // replaced by its retry
  EXPECT_EQ(refreshed, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(graph->subject.kind.str(), "graph");
  EXPECT_EQ(graph->subject.ref.uri.str(), "hrn_run1_graph");
  EXPECT_EQ(graph->seal.reason_code.str(), "graph_closed");
  ASSERT_EQ(graph->lineage->children.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const Receipt& child = receipts[k + 1];
    EXPECT_EQ(child.id.str(), ids[k + 1]);
    EXPECT_EQ(child.lineage->parent->uri.str(), receipt_uri(graph->id.str()));
    EXPECT_EQ(child.lineage->parent->type, base::ReferenceKind::kReceipt);
    EXPECT_EQ(graph->lineage->children[k].uri.str(), receipt_uri(child.id.str()));
    // The locator must hold the digest the child has after re-sealing, since the parent link was
    // added to the child in place.
    EXPECT_EQ(graph->lineage->children[k].locator->str(), child.digest.str());
  }
  // The id was fixed before the children existed.
  Receipt bare = build_graph_receipt_skeleton("run1", {}, {}, "2024-05-01T11:00:00.000Z",
                                              {"graph_closed", "graph completed", ClosureDisposition::kClosed});
  // This skeleton has no children and gets the same issuer as the sealed one, so equal ids show
  // that the children do not enter the id.
  ASSERT_TRUE(apply_receipt_issuer(bare, context));
  EXPECT_EQ(graph->id.str(), bare.id.str());
}

TEST(GraphReceipt, EmptyGraphHasNoChildren) {
  std::vector<Receipt> none;
  auto graph = seal_graph_receipt(graph_input(none, {}), ReceiptSigningContext{});
  ASSERT_TRUE(graph) << graph.error().message();
  EXPECT_TRUE(graph->lineage->children.empty());
}

TEST(GraphReceipt, DuplicateChildIdsFailWithTheFindingListing) {
  ReceiptSigningContext local;
  Receipt same = sealed_step(local, "a");
  // One receipt under two step ids is no retry, so both copies are kept and clash by id; the
  // finding names the second, index 1.
  std::vector<Receipt> receipts = {same, same};
  auto graph = seal_graph_receipt(graph_input(receipts, {"x", "y"}), local);
  ASSERT_FALSE(graph);
  const std::string& text = graph.error().message();
  EXPECT_NE(text.find("code: DuplicateChildReceipt, path: \"runtime_receipts[1].id\""), std::string::npos) << text;
  EXPECT_NE(text.find("code: ChildReceiptAmbiguous, path: \"lineage.children[0]\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[ReceiptFinding { ")) << text;
}

TEST(GraphReceipt, StopsAtTheFirstSealingOrRefreshFailure) {
  auto signer = testing::test_signer();
  auto context = signer.context();
  std::vector<Receipt> receipts = {sealed_step(context, "a"), sealed_step(context, "b")};
  const Receipt second = receipts[1];
  GraphSealInput in = graph_input(receipts, {"a", "b"});
  in.refresh_proofs = [](size_t, const Receipt&) -> std::expected<void, std::string> {
    // The refresh fails for step 0, so step 1 must never be re-sealed and its text must come back
    // unchanged.
    return std::unexpected("effect family payments is invalid: broken");
  };
  auto graph = seal_graph_receipt(std::move(in), context);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message(), "effect family payments is invalid: broken");
  EXPECT_EQ(receipts[1], second);

  auto other = testing::test_signer('\x0a');
  // Signs with one key and verifies with another, so the very first re-sealing fails.
  ReceiptSigningContext mismatched = testing::make_context(signer.signer, other.verifier, true);
  graph = seal_graph_receipt(graph_input(receipts, {"a", "b"}), mismatched);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message(), "production receipt signature did not verify: KeyHashMismatch");
}

}  // namespace
}  // namespace zelk::receipt
