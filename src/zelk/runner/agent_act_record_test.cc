/*
 * Checks the path from declaration to sealed receipt in three stages: the word lists behind the
 * decision choice, the filling of a record from inputs, answer and effect, and the sealing of a
 * minimal record. The last test passes the sealed receipt to the strict verifier, so it also
 * covers the agreement between the record's defaults and what a receipt must hold.
 */
#include "zelk/runner/agent_act_record.h"

#include <gtest/gtest.h>

#include "support/json_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/receipt/verify.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;
using receipt::DecisionChoice;

using zelk::testing::parse_json;

TEST(AgentActRecord, DecisionTextsSelectTheChoice) {
  // Covers each choice that decision_choice_for can return, in mixed case, along with two texts
  // from no list, which close.
  const std::pair<const char*, DecisionChoice> cases[] = {
      {"Delivered", DecisionChoice::kContinue}, {"ESCALATED", DecisionChoice::kEscalate},
      {"defer", DecisionChoice::kDefer},        {"Rejected", DecisionChoice::kDecline},
      {"declined", DecisionChoice::kDecline},   {"monitor", DecisionChoice::kMonitor},
      {"approved", DecisionChoice::kClose},     {"anything", DecisionChoice::kClose},
  };
  for (const auto& [text, choice] : cases) EXPECT_EQ(decision_choice_for(text), choice) << text;
}

TEST(AgentActRecord, DeclarationInputsAnswerAndEffectFillTheRecord) {
  parser::ActDeclaration act;
  act.form_from = "form";
  act.purpose = "Default purpose";
  act.purpose_from = "purpose";
  act.reason_from = "why";
  act.decision_from = "decision";
  act.target_from = "ticket";
  // The key and the prefix carry outer blanks, so the effect URI expected below comes out only if
  // both are trimmed.
  act.effect_from = " url ";
  act.effect_prefix = " https://tracker.test/ ";
  act.effect_type = "receipt";
  act.actor_from = "who";
  const JsonObject inputs =
      parse_json(R"({"form": "review", "purpose": "  Triage  ", "decision": " Escalate ", "ticket": "T-1", "who": "  "})")
          .as_object();
  // Each source supplies its own part: `why` is found only in the answer and `url` only in the
  // effect, so mixing up the two arguments would fail the checks below.
  auto record = build_agent_act_record(act, inputs, parse_json(R"({"why": " because "})"), parse_json(R"({"url": "42"})"), {});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->purpose, "Triage");
  EXPECT_EQ(record->form, receipt::ActForm::kReview);
  // The declaration names no legitimacy, neither as a key nor as a literal, so the built-in
  // sentence appears.
  EXPECT_EQ(record->legitimacy, "Held the declared authority for this act");
  EXPECT_EQ(record->reason, "because");
  EXPECT_EQ(record->choice, DecisionChoice::kEscalate);
  ASSERT_EQ(record->target_refs.size(), 1u);
  EXPECT_EQ(record->target_refs[0].uri.str(), "T-1");
  ASSERT_EQ(record->effect_refs.size(), 1u);
  EXPECT_EQ(record->effect_refs[0].uri.str(), "https://tracker.test/42");
  EXPECT_EQ(record->effect_refs[0].type, base::ReferenceKind::kReceipt);
  // `who` is present but blank, which counts as absent and brings in the default principal.
  EXPECT_EQ(record->actor_ref.uri.str(), "zelk:principal:local_runtime");

  // A blank purpose input is no purpose; the literal is not tried then.
  const JsonObject blank = parse_json(R"({"purpose": "   "})").as_object();
  EXPECT_FALSE(build_agent_act_record(act, blank, JsonValue(), std::nullopt, {}).has_value());
  // Here the key is missing altogether, and so the literal is used, in contrast to the blank input
  // above.
  EXPECT_EQ(build_agent_act_record(act, JsonObject{}, JsonValue(), std::nullopt, {})->purpose, "Default purpose");
}

TEST(AgentActRecord, SealedTurnPassesTheStrictChecks) {
  parser::ActDeclaration act;
  // A purpose alone is enough for a record: the reason repeats it, the choice is to close and the
  // actor is the local runtime.
  act.purpose = "Ship the release";
  auto record = build_agent_act_record(act, JsonObject{}, JsonValue(), std::nullopt, {});
  ASSERT_TRUE(record.has_value());
  const receipt::ReceiptSigningContext signing;
  auto sealed = seal_agent_act_receipt(AgentActSeal{.reason_code = "agent_act_closed",
                                                    .summary = "governed graph turn sealed",
                                                    .run_segment = "run_1",
                                                    .segment = "turn",
                                                    .sealed_at = "2024-05-01T10:00:00.000Z"},
                                       *record, signing);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->acts.at(0).id.str(), "act_turn");
  EXPECT_EQ(sealed->subject.ref.uri.str(), "hrn_run_1_turn");
  // The verifier returns its findings, so an empty list means a pass. It is given the same signing
  // context that sealed the receipt.
  EXPECT_TRUE(receipt::verify_receipt_strict(*sealed, {&signing}).empty());
}

}  // namespace
}  // namespace zelk::runner
