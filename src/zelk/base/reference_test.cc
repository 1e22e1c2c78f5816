/*
 * Checks the JSON forms of Reference from outside: what is accepted and how it is written back,
 * the exact text of each refusal, and the index and tree functions. The first two tests are tables
 * run through read_reference_text, so a new input form or error needs only a new row. The last one
 * calls the smaller functions directly and reads once from parsed content.
 */
#include "zelk/base/reference.h"

#include <gtest/gtest.h>

#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"

namespace zelk::base {
namespace {

// The rows cover members out of order, a null optional, the array form with its nulls, and a proof
// kind given as an object with one null member. The last is written back as a plain string. A uri
// of one space passes, since non-empty counts characters and does not trim.
TEST(Reference, ReadsAndWritesBackInMemberOrder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({"uri": "x", "type": "receipt"})", R"({"type":"receipt","uri":"x"})"},
      {R"({"type":"receipt","uri":"zelk:receipt:r1","label":null,"observed_at":"2024-01-01T00:00:00.000Z"})",
       R"({"type":"receipt","uri":"zelk:receipt:r1","observed_at":"2024-01-01T00:00:00.000Z"})"},
      {R"(["artifact", "a", null, null, null, null, null])", R"({"type":"artifact","uri":"a"})"},
      {R"({"proof_kind": {"effect_finality": null}, "type": "external_url", "uri": " ", "provider": "p", "locator": "l", "label": "b"})",
       R"({"type":"external_url","uri":" ","provider":"p","locator":"l","label":"b","proof_kind":"effect_finality"})"},
  };
  for (const auto& c : cases) {
    auto ref = read_reference_text(c.in);
    ASSERT_TRUE(ref) << c.in << ": " << ref.error().to_string();
    std::string out;
    write_reference(out, *ref);
    EXPECT_EQ(out, c.out);
    // Reading the output again shows that the written form keeps the whole value, not just the
    // expected text.
    auto again = read_reference_text(out);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ref);
  }
}

// The positions are part of the expected text. A column usually marks the last character read: the
// second "type" key ends at column 26. The empty uri is reported at 30, the closing brace, though
// its own closing quote is at 29.
TEST(Reference, RefusesWithTheRecordTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"({"type": "receipt", "uri": ""})", "string must be non-empty at line 1 column 30"},
      {R"({"type": "receipt", "uri": "x", "note": 1})",
       "unknown field `note`, expected one of `type`, `uri`, `provider`, `locator`, `label`, `observed_at`, "
       "`proof_kind` at line 1 column 38"},
      {R"({"type": "receipt", "type": "act"})", "duplicate field `type` at line 1 column 26"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type": "receipt"})", "missing field `uri` at line 1 column 19"},
      {R"({"type": "Receipt", "uri": "x"})",
       "unknown variant `Receipt`, expected one of `github_issue`, `github_pull_request`, `github_repo`, "
       "`slack_thread`, `sentry_event`, `provider_thread`, `provider_event`, `provider_comment`, `tracking_item`, "
       "`change_request`, `repository`, `support_ticket`, `signal`, `act`, `receipt`, `graph_receipt`, `artifact`, "
       "`verification`, `harness`, `host`, `deployment`, `surface`, `target`, `opportunity`, `thesis_assessment`, "
       "`selection`, `skill_binding`, `target_transition_entry`, `selection_cycle`, `decision`, `reflection_entry`, "
       "`feed_entry`, `principal`, `authority_proof`, `scope_admission`, `grant`, `mandate`, `credential`, "
       "`webhook_delivery`, `redaction_policy`, `external_url` at line 1 column 18"},
      {R"({"type": "act", "uri": "x", "proof_kind": "final"})",
       "unknown variant `final`, expected one of `effect_evidence`, `effect_finality`, `credential_resolution` at "
       "line 1 column 49"},
      {R"(["act", "x", null, null, null, null])",
       "invalid length 6, expected struct Reference with 7 elements at line 1 column 36"},
      {"1", "invalid type: integer `1`, expected struct Reference at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto ref = read_reference_text(c.in);
    ASSERT_FALSE(ref) << c.in;
    EXPECT_EQ(ref.error().to_string(), c.want) << c.in;
  }
}

// 40 and 41 are the two sides of the index bound. The error is compared through its message field,
// which holds no line or column.
TEST(Reference, KindIndexesAndTreeForm) {
  EXPECT_EQ(*visit_reference_type_index(40), ReferenceKind::kExternalUrl);
  EXPECT_EQ(visit_reference_type_index(41).error().message, "invalid value: integer `41`, expected variant index 0 <= i < 41");
  EXPECT_EQ(*parse_reference_kind("graph_receipt"), ReferenceKind::kGraphReceipt);
  EXPECT_FALSE(parse_effect_ref_kind(""));
  auto ref = read_reference_text(R"({"type":"receipt","uri":"u","observed_at":"t"})");
  // The keys come out sorted here, observed_at first, unlike the member order of write_reference.
  EXPECT_EQ(*to_compact_json(reference_to_json(*ref)), R"({"observed_at":"t","type":"receipt","uri":"u"})");
  auto content = parse_json_content(R"({"type": "receipt", "uri": "u", "label": null})");
  auto from_content = read_reference(*content);
  ASSERT_TRUE(from_content);
  // A null member read from content leaves the optional empty, as it does when read from text.
  EXPECT_FALSE(from_content->label);
}

}  // namespace
}  // namespace zelk::base
