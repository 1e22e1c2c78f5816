/*
 * Pins the exact bytes of the canonical form and the errors it refuses with. Some tests give the
 * expected text; others compare roads that must meet in the same bytes: the writer working from
 * the model, the canonicalizer working from JSON text, and the base reader followed by the value
 * writer. The refusal tests also put bad content into members that a cut leaves out, and expect
 * the error all the same.
 */
#include "zelk/receipt/canonical.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_testing.h"
#include "zelk/receipt/receipt_write.h"

namespace zelk::receipt {
namespace {

using testing::full_receipt;
using testing::minimal_receipt;

TEST(CanonicalForm, OrdersNamesByUtf8BytesAtEveryDepth) {
  // Capital B (0x42) sorts before a (0x61). The object inside the array is reordered too, while
  // array elements keep their places.
  EXPECT_EQ(canonicalize_json_text(R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":2},"B":3})").value(),
            R"({"B":3,"a":{"x":2,"y":[{"c":2,"d":1}]},"b":1})");
  // U+FF01 sorts before U+1F600 in UTF-8, after it in UTF-16.
  EXPECT_EQ(canonicalize_json_text("{\"\xf0\x9f\x98\x80\":1,\"\xef\xbc\x81\":2}").value(),
            "{\"\xef\xbc\x81\":2,\"\xf0\x9f\x98\x80\":1}");
  // A prefix sorts first; the later of repeated names wins.
  EXPECT_EQ(canonicalize_json_text(R"( {"ab":1,"a":2,"a":3} )").value(), R"({"a":3,"ab":1})");
  EXPECT_EQ(canonicalize_json_text(R"([2.0,0.5,1e-6,1e-5,1e16,-0.0,"\u0041\/"])").value(),
            R"([2,0.5,1e-6,0.00001,10000000000000000,0,"A/"])");
  // Objects of many members, out of order and with a repeated name, inside
  // one that is already in order.
  std::string many = R"({"k07":"first",)";
  for (int i = 40; i > 0; --i) many += fmt::format(R"("k{:02}":{{"z":{},"a":[{}]}},)", i, i, i);
  many += R"("k\u0030":0})";
  const std::string text = R"({"a":)" + many + R"(,"b":)" + many + "}";
  EXPECT_EQ(canonicalize_json_text(text).value(),
            base::to_canonical_json(base::deserialize_json_value(text).value()).value());
}

TEST(CanonicalForm, BodyOfAMinimalReceiptListsTopLevelMembersInByteOrder) {
  EXPECT_EQ(canonical_receipt_body(minimal_receipt()).value().substr(0, 60),
            R"({"acts":[],"authority":{"actor_ref":{"type":"receipt","uri":)");
  // In byte order "digest" and "id" belong between "decisions" and "idempotency", so finding those
  // two side by side shows that neither is there. The search for "id" covers nested objects as
  // well, so it relies on the minimal receipt having no nested member of that name.
  const std::string content = canonical_receipt_content(minimal_receipt()).value();
  EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr(R"("id":)")));
  EXPECT_THAT(content, ::testing::HasSubstr(R"("decisions":[],"idempotency":)"));
}

// Arrays nested to the given depth, counting the innermost empty one: 1 gives [], 3 gives [[[]]].
JsonValue nested_array(int depth) {
  JsonValue v = base::JsonArray{};
  for (int i = 1; i < depth; ++i) v = base::JsonArray{v};
  return v;
}

TEST(CanonicalForm, RefusesReceiptsNestedBeyondTheBudgetEvenInRemovedMembers) {
  // The receipt object and "metadata" take two levels; "deep" holds the rest.
  Receipt fits = minimal_receipt();
  // 2 + 125 = 127 levels, the deepest nesting that is accepted.
  fits.metadata = JsonObject{{"deep", nested_array(125)}};
  EXPECT_TRUE(canonical_receipt_body(fits).has_value());

  Receipt too_deep = minimal_receipt();
  too_deep.metadata = JsonObject{{"deep", nested_array(126)}};
  const std::string stored = write_receipt_json(too_deep).value();
  // find gives the 0-based index of the first bracket, so adding 126 gives the 1-based column of
  // the 126th, the one that opens level 128.
  const size_t column = stored.find(std::string(126, '[')) + 126;
  // The body and content cuts drop metadata, yet must refuse at the same column as the full cut.
  for (CanonicalCut cut : {CanonicalCut::kFull, CanonicalCut::kBody, CanonicalCut::kContent}) {
    auto bytes = canonical_receipt_bytes(too_deep, cut);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(),
              "receipt serialization failed: recursion limit exceeded at line 1 column " + std::to_string(column));
  }
}

// Receipts are put in canonical form straight from the model; the text road
// (compact text, read back and ordered) must give the same bytes for every cut.
TEST(CanonicalForm, ModelWriterAgreesWithTheTextRoad) {
  std::vector<Receipt> receipts = {full_receipt(), minimal_receipt()};
  Receipt numbers = full_receipt();
  // Floats with whole values, a negative zero, 2^63, which is just past the signed 64-bit range,
  // and 2^64 - 1, which a double cannot hold exactly.
  numbers.metadata = JsonObject{{"f", JsonValue(base::JsonArray{JsonValue(2.0), JsonValue(-0.0), JsonValue(2.5),
                                                                 JsonValue(1e21), JsonValue(9223372036854775808.0),
                                                                 JsonValue(uint64_t{18446744073709551615ull})})},
                                {"", JsonValue(JsonObject{})}};
  numbers.authority.terms[0].bounds.max_cost_units = JsonNumber::from_float(0.1);
  receipts.push_back(numbers);
  Receipt texts = minimal_receipt();
  // A quote, a backslash, a newline and a control byte, which JSON must escape, next to DEL and
  // characters of two and four UTF-8 bytes.
  texts.subject.kind = NonEmptyString::of("q\"\\\n\x01\x7f\xc3\xa9\xf0\x9f\x98\x80");
  texts.metadata = JsonObject{{"k\"\xc3\xa9", JsonValue("v\t")}, {"K", JsonValue(nullptr)}};
  // A lineage that is present but default-constructed, as opposed to an absent one.
  texts.lineage = Lineage{};
  receipts.push_back(texts);
  for (const Receipt& r : receipts) {
    const std::string compact = write_receipt_json(r).value();
    for (CanonicalCut cut : {CanonicalCut::kFull, CanonicalCut::kBody, CanonicalCut::kContent}) {
      EXPECT_EQ(canonical_receipt_bytes(r, cut).value(), canonicalize_json_text(compact, cut).value()) << compact;
    }
    const ReceiptDigests both = receipt_digests(r).value();
    EXPECT_EQ(both.content_address,
              base::sha256_prefixed_hex(canonicalize_json_text(compact, CanonicalCut::kContent).value()));
    EXPECT_EQ(both.body_digest, base::sha256_prefixed_hex(canonicalize_json_text(compact, CanonicalCut::kBody).value()));
  }
}

TEST(CanonicalForm, TextThatIsNotUtf8FailsWithTheReadersRefusal) {
  for (bool in_metadata : {false, true}) {
    Receipt r = minimal_receipt();
    if (in_metadata) {
      r.metadata = JsonObject{{"bad", JsonValue("a\xff")}};
    } else {
      r.subject.kind = NonEmptyString::of("a\xff");
    }
    const std::string compact = write_receipt_json(r).value();
    // The bad byte is the second of the match, at 1-based column index + 2. The reader reports the
    // column after it, hence + 3.
    const size_t column = compact.find("a\xff") + 3;
    // The three functions share one signature, so the list holds plain function pointers.
    for (auto digest : {receipt_content_address, receipt_body_digest, full_receipt_digest}) {
      auto d = digest(r);
      ASSERT_FALSE(d.has_value()) << in_metadata;
      EXPECT_EQ(d.error().message(), "receipt serialization failed: invalid unicode code point at line 1 column " +
                                         std::to_string(column))
          << in_metadata;
    }
    EXPECT_FALSE(receipt_digests(r).has_value());
  }
}

TEST(CanonicalForm, NonFiniteNumbersFailEveryDigest) {
  Receipt r = minimal_receipt();
  // The NaN sits in a member that the content and body cuts drop, so their digests must fail on
  // the write itself, before the cut could hide it.
  r.metadata = JsonObject{{"x", JsonValue(std::numeric_limits<double>::quiet_NaN())}};
  for (auto digest : {receipt_content_address, receipt_body_digest, full_receipt_digest}) {
    auto d = digest(r);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "receipt serialization failed: non-finite numbers are not valid JSON");
  }
}

// Over the JSON corpus the one-pass canonicalizer agrees with the canonical
// writer applied to the value read by the base reader, and refuses what it
// refuses. Its texts that are not UTF-8 are left out: its package cannot carry
// them.
TEST(CanonicalForm, AgreesWithTheValueWriterOnTheJsonCorpus) {
  auto corpus = zelk::testing::json_parsing_corpus();
  ASSERT_TRUE(corpus) << corpus.error();
  int compared = 0;
  for (const auto& [name, input] : *corpus) {
    auto value = base::deserialize_json_value(std::string_view(input));
    auto ours = canonicalize_json_text(input);
    // Here only the fact of refusal has to agree; the two error texts are not compared.
    if (!value) {
      EXPECT_FALSE(ours.has_value()) << name;
      continue;
    }
    auto expected = base::to_canonical_json(*value);
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(ours.has_value()) << name << ": " << ours.error().message();
    EXPECT_EQ(*ours, *expected) << name;
    ++compared;
  }
  // Without this the test would pass on an empty corpus, or on one where nothing parses.
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace zelk::receipt
