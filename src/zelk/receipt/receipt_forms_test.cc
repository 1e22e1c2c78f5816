/*
 * Checks that the compact text, the pretty text and the JSON value of one receipt carry the same
 * content, by reading each back and by comparing canonical bytes. Another test nests a pretty
 * receipt in a larger document. The member builder tests assemble a receipt's JSON object piece by
 * piece, compare it with the whole-receipt conversion, and expect a non-finite number to give an
 * error and leave the output object empty.
 */
#include "zelk/receipt/receipt_write.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk/base/json_writer.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_testing.h"

namespace zelk::receipt {
namespace {

using ::testing::HasSubstr;
using testing::full_receipt;
using testing::minimal_receipt;
using testing::written_compact;
using testing::written_pretty;

TEST(ReceiptForms, FullReceiptReadsBackEqualFromEveryForm) {
  const Receipt r = full_receipt();
  auto value = receipt_to_json_value(r);
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(value.has_value());
  auto from_value = base::to_compact_json(*value);
  ASSERT_TRUE(from_value.has_value());

  for (const std::string& written : {written_compact(r), written_pretty(r), *from_value}) {
    auto back = read_receipt(written);
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << written;
    EXPECT_EQ(*back, r);
    // Writing what was read gives the same stored text again.
    EXPECT_EQ(written_compact(*back), written_compact(r));
  }
}

TEST(ReceiptForms, EveryFormHasTheSameCanonicalBytes) {
  const Receipt r = full_receipt();
  auto expected = canonical_receipt_bytes(r, CanonicalCut::kFull);
  ASSERT_TRUE(expected.has_value());
  auto value = receipt_to_json_value(r);
  ASSERT_TRUE(value.has_value());
  // The base canonical writer over the value form is an independent road to the same bytes.
  EXPECT_EQ(base::to_canonical_json(*value).value_or(""), *expected);
  // These two start from text, so the pretty form's whitespace has to drop out before the bytes
  // can match.
  EXPECT_EQ(canonicalize_json_text(written_pretty(r)).value_or(""), *expected);
  EXPECT_EQ(canonicalize_json_text(written_compact(r)).value_or(""), *expected);
}

TEST(ReceiptForms, PrettyFormNestsInsideAnEnclosingDocument) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  // The key is left pending on purpose: write_receipt then supplies its value through the same
  // writer.
  w.begin_object().key("step").string("s1").key("receipt");
  write_receipt(w, minimal_receipt());
  w.end_object();
  auto t = w.finish();
  ASSERT_TRUE(t.has_value());
  // Indentation must continue from the enclosing depth: two spaces for "receipt" at depth one,
  // four for its members at depth two.
  EXPECT_THAT(*t, HasSubstr("\n  \"receipt\": {\n    \"schema\": \"zelk.receipt.v1\",\n"));
  EXPECT_THAT(*t, HasSubstr("\"signals\": [],\n"));
}

// The harness command assembles the envelope members itself and the others
// through the member builders; the result is the receipt's own value.
JsonObject printed_member_by_member(const Receipt& r) {
  // Copied into a local because the converted value is a temporary that ends with this statement,
  // while the loop below still needs the members.
  const JsonObject whole = receipt_to_json_value(r).value().as_object();
  JsonObject out;
  for (const char* key : {"schema", "id", "created_at", "canonicalization", "issuer", "signature", "digest",
                          "idempotency", "signals", "metadata"}) {
    // A key the whole value lacks is skipped, since inserting it as null would add a member and
    // break the comparison.
    if (auto it = whole.find(key); it != whole.end()) out.insert_or_assign(key, it->second);
  }
  subject_to_json(out, r.subject);
  EXPECT_TRUE(receipt_authority_to_json(out, r.authority).has_value());
  decision_to_json(out, r.decisions);
  receipt_act_to_json(out, r.acts);
  seal_to_json(out, r.seal);
  // The guard matters: lineage_to_json inserts the key even for an absent lineage, as the next
  // test shows.
  if (r.lineage) {
    EXPECT_TRUE(lineage_to_json(out, r.lineage).has_value());
  }
  return out;
}

TEST(ReceiptMemberBuilders, PrintTheSameMembersAsTheWholeReceipt) {
  for (const Receipt& r : {full_receipt(), minimal_receipt()}) {
    EXPECT_EQ(JsonValue(printed_member_by_member(r)), receipt_to_json_value(r).value()) << written_compact(r);
  }
  JsonObject out;
  ASSERT_TRUE(lineage_to_json(out, std::nullopt).has_value());
  EXPECT_EQ(out.at("lineage"), JsonValue());
}

TEST(ReceiptMemberBuilders, NonFiniteNumberFailsTheMemberAndInsertsNothing) {
  Receipt r = full_receipt();
  // Indexing terms[0] and sync[0], and dereferencing lineage, relies on full_receipt filling all
  // three.
  r.authority.terms[0].bounds.max_cost_units = JsonNumber::from_float(std::numeric_limits<double>::infinity());
  // The NaN sits two objects deep, so the failure has to be found inside nested free-form JSON,
  // not just in typed number members.
  r.lineage->sync[0].gate = JsonObject{{"x", JsonValue(JsonObject{{"y", JsonValue(std::nan(""))}})}};
  // Both builders share this object and run before any check, so the one emptiness check covers
  // them both.
  JsonObject out;
  auto authority = receipt_authority_to_json(out, r.authority);
  auto lineage = lineage_to_json(out, r.lineage);
  ASSERT_FALSE(authority.has_value());
  ASSERT_FALSE(lineage.has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(receipt_serialization_failure(lineage.error()),
            "failed to serialize receipt: non-finite numbers are not valid JSON");
}

}  // namespace
}  // namespace zelk::receipt
