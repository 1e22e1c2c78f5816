#include "zelk/runner/payment_finality_supervisor.h"

#include <gtest/gtest.h>

#include "zelk/effects/payment_rail.h"

namespace zelk::runner {
namespace {

TEST(PaymentFinalityToken, KeepsLettersDigitsAndHyphensAndGivesEveryOtherCharacterOneUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"tx-1", "tx-1"}, {"tx:01/\xc3\xa4", "tx_01__"}, {"a b.c", "a_b_c"}, {"\xe2\x82\xac", "_"}, {"\xff" "a", "_a"}};
  for (const auto& [proof_ref, token] : cases) EXPECT_EQ(payment_finality_token(proof_ref), token) << proof_ref;
}

TEST(PaymentFinalitySupervisorChoice, RefusesAManifestItCannotReadAndNeverReadsItAgain) {
  const std::string missing = ::testing::TempDir() + "/no-such-supervisor-manifest.json";
  auto supervisor = configure_payment_finality_supervisor(base::Environment(base::Environment::Map{
      {"ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST", missing}, {"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", "1"}}));
  auto answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", {}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(),
            "payment finality supervisor evidence is invalid: ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST=" + missing +
                " is invalid: could not read manifest: No such file or directory");
}

TEST(PaymentFinalitySupervisorChoice, TrustsTheLocalTestSupervisorOnlyUnderItsExactSwitch) {
  const base::JsonObject payload{{"skill_settlement_status", base::JsonValue("fulfilled")},
                                 {"proof_ref", base::JsonValue("tx-1")},
                                 {"rail", base::JsonValue("ach")},
                                 {"counterparty", base::JsonValue("m")},
                                 {"amount_minor", base::JsonValue(uint64_t{5})},
                                 {"currency", base::JsonValue("USD")},
                                 {"idempotency_key", base::JsonValue("k")}};
  for (const char* value : {"", "0", "true", " 1", "1 ", "yes"}) {
    auto supervisor = configure_payment_finality_supervisor(
        base::Environment(base::Environment::Map{{"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", value}}));
    auto answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", payload});
    ASSERT_FALSE(answer.has_value()) << value;
    EXPECT_EQ(answer.error().message(), "payment finality supervisor is not configured");
  }
  auto supervisor = configure_payment_finality_supervisor(
      base::Environment(base::Environment::Map{{"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", "1"}}));
  auto answer = supervisor->invoke(effects::PaymentFinalityRequest{"payment", payload});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->evidence.at("verifier_id"), base::JsonValue(std::string(effects::kLocalPaymentVerifierId)));
}

}  // namespace
}  // namespace zelk::runner
