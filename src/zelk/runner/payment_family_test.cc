#include "zelk/runner/payment_family.h"

#include <gtest/gtest.h>

#include "zelk/effects/payment_rail.h"
#include "zelk/effects/payment_supervisor.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/store_testing.h"

namespace zelk::runner {
namespace {

namespace fx = effects;

std::shared_ptr<const EffectFamily> family() {
  return make_payment_family(
      fx::local_payment_finality_supervisor(base::Environment(base::Environment::Map{{"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", "1"}})),
      base::Environment{});
}

// A step output as sealing left it: the supervisor's evidence and the proof
// built from it for an earlier seal of the receipt.
adapters::SkillOutput sealed_output() {
  fx::PaymentSupervisorSettlementEvidence evidence{
      std::string(fx::kLocalPaymentVerifierId), "tx-1", "ach", "merchant-1", 1250, "USD", "idem-1"};
  evidence.settlement_status = "fulfilled";
  fx::PaymentProofClaim claim{"tx-1", "ach", "merchant-1", "USD", "idem-1", "cap:1", "act_pay",
                              "sha256:earlier", "sha256:earlier-digest", 1250};
  auto proof = fx::build_payment_supervisor_proof(evidence, claim);
  EXPECT_TRUE(proof.has_value());
  adapters::SkillOutput output;
  output.metadata[std::string(fx::kSupervisorEvidenceKey)] = fx::encode_settlement_evidence(evidence);
  output.metadata[std::string(fx::kSupervisorProofKey)] = fx::encode_payment_supervisor_proof(*proof);
  return output;
}

TEST(PaymentFamily, RefreshesTheProofForTheResealedReceiptAndRefusesEditedEvidence) {
  const receipt::Receipt sealed = receipt::build_unsigned_receipt(receipt::testing::step_skeleton("run-1", "pay"));
  adapters::SkillOutput output = sealed_output();
  ASSERT_TRUE(family()->refresh_supervisor_proof(output, sealed).has_value());
  auto proof = fx::read_payment_supervisor_proof_value(output.metadata);
  ASSERT_TRUE(proof && *proof);
  EXPECT_EQ((*proof)->receipt_ref, sealed.id.str());
  EXPECT_EQ((*proof)->receipt_digest, sealed.digest.str());

  // Evidence changed after sealing no longer matches its sealed digest.
  adapters::SkillOutput edited = sealed_output();
  edited.metadata[std::string(fx::kSupervisorEvidenceKey)].as_object()["amount_minor"] = base::JsonValue(uint64_t{1});
  const base::JsonObject before = edited.metadata;
  auto refused = family()->refresh_supervisor_proof(edited, sealed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "effect family payment failed during refreshing supervisor proof metadata: payment rail supervisor proof is "
            "invalid: stored supervisor evidence does not match the sealed evidence_digest");
  EXPECT_EQ(edited.metadata, before);

  // Without a proof there is nothing to refresh, even beside evidence; with a
  // proof but no evidence (a replayed step) there is nothing to re-derive it
  // from. Either way the output is left exactly as it was.
  adapters::SkillOutput unproved = sealed_output();
  unproved.metadata.erase(std::string(fx::kSupervisorProofKey));
  adapters::SkillOutput replayed = sealed_output();
  replayed.metadata.erase(std::string(fx::kSupervisorEvidenceKey));
  for (adapters::SkillOutput* untouched : {&unproved, &replayed}) {
    untouched->metadata["sandbox"] = base::JsonObject{{"mode", "off"}};
    const base::JsonObject kept = untouched->metadata;
    EXPECT_TRUE(family()->refresh_supervisor_proof(*untouched, sealed).has_value());
    EXPECT_EQ(untouched->metadata, kept);
  }
}

}  // namespace
}  // namespace zelk::runner
